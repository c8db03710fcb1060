// Showing a file or folder in the desktop's file manager.
#pragma once

#include <string>

#include "utils/result.hpp"

namespace platform {

// A folder opens with `xdg-open`. A file (or a path where nothing is) is
// revealed through the file manager's D-Bus interface
// (org.freedesktop.FileManager1.ShowItems); when no file manager answers,
// its folder opens instead. Returns once the program is started, without
// waiting for it; fails with the operating system's error when it cannot
// start (xdg-open missing, for instance).
utils::Status show_in_file_manager(const std::string& path);

// The file:// URI of an absolute path, every byte outside the unreserved
// set percent-encoded (so the text is safe inside a D-Bus string literal).
std::string file_uri(const std::string& absolute_path);

}  // namespace platform
