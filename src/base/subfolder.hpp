#pragma once
// A folder name given relative to a chosen folder (an export's or an
// ingest's subfolder, a date pattern's expansion) may nest ("day1/picks"),
// but never leads out of that folder.
#include <optional>
#include <string>
#include <string_view>

namespace base {

// The reason `subfolder` cannot be used below a chosen folder, or nothing
// when it can: it holds a NUL character, is an absolute path, has a ".."
// step or a name of only blanks, or names the chosen folder itself (".").
// An empty text is no subfolder, and is accepted.
std::optional<std::string> check_subfolder(std::string_view subfolder);

}  // namespace base
