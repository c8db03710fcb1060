#pragma once

namespace base {

// Hands the heap's free pages back to the system: the allocator the program
// runs on decides how (jemalloc purges its arenas, glibc trims). Called once
// the process has been idle a moment.
void return_free_memory();

}  // namespace base
