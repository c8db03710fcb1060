// Modules of the application: shared objects built beside the executable
// and opened only when what they hold is first needed, so that a start
// maps no more libraries than the first line needs.
#pragma once

#include <string>
#include <vector>

namespace platform {

// Opens `file_name` (for example "libkorvel_desktop.so") from the folder of
// the running executable, else from the build's module folder. Null when it
// is in neither or cannot be opened; `why` then says what went wrong.
void* open_module(const std::string& file_name, std::string& why);

// Opens `file_name` from the folder of the running executable only (never
// another build's) and looks up each of `entries`: false, with `why`, when
// it is missing, cannot be loaded or lacks one of them.
bool check_module(const std::string& file_name, const std::vector<std::string>& entries, std::string& why);
// The desktop transport's module, checked so.
bool check_desktop_module(std::string& why);

}  // namespace platform
