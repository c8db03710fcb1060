#include "base/allocator.hpp"

#include <malloc.h>

#include <cstddef>
#include <cstdio>

// The program's executable links jemalloc in front of the C library's
// allocator (the sanitizer builds do not): its control entry is found only
// when it is there.
extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen) __attribute__((weak));

namespace base {

void return_free_memory() {
  if (mallctl) {
    // Every arena at once (jemalloc's MALLCTL_ARENAS_ALL), its dirty and
    // muzzy pages returned now rather than after their decay time.
    char name[32];
    std::snprintf(name, sizeof name, "arena.%u.purge", 4096u);
    mallctl(name, nullptr, nullptr, nullptr, 0);
    return;
  }
  ::malloc_trim(0);
}

}  // namespace base
