// Hidden temporaries that hold a file while it is written beside its final
// name, and the removal of those that a killed process left behind.
#pragma once

#include <cstddef>
#include <string>

namespace utils {

// ".<name>.korvel-<pid>-<unique>.<suffix>": hidden, never an image file by
// its extension, and naming the process that writes it. `unique` is made
// of lower-case hexadecimal digits; `suffix` is "part" or "tmp".
std::string temporary_name(const std::string& name, const std::string& unique, const char* suffix);

// Whether `file_name` is a temporary of ours, and of which process.
bool is_temporary_name(const std::string& file_name, long* pid = nullptr);

// Removes from `folder` (not below it) the regular files whose names are
// temporaries of ours written by a process that is gone for certain; any
// other file, and the temporaries of running processes, stay. Gives the
// number removed.
size_t remove_stale_temporaries(const std::string& folder);

// The same, done once per folder for the life of the process: writers call
// it before they write into a folder. Gives the number removed.
size_t remove_stale_temporaries_once(const std::string& folder);

}  // namespace utils
