// The window permissions: which framework and plug-in commands a window's
// page may call. Resolved when the program is built and held as constant
// tables; the application's own commands are not checked.
#pragma once

#include <string>
#include <vector>

#include "utils/result.hpp"

namespace platform::permissions {

// Checks one call. `command` is the full call name ("plugin:store|get");
// a name without the "plugin:" prefix is one of the application's own
// commands and always passes. Refused: "Command <name> not allowed by ACL".
utils::Status check(const std::string& command, const std::string& window_label, bool local_origin);

// The allowed plug-in commands of a window ("plugin:<name>|<command>"),
// sorted; empty for a window without grants.
std::vector<std::string> allowed_commands(const std::string& window_label);

// The values of the file-system plug-in's global scope, in order.
std::vector<std::string> fs_scope();

}  // namespace platform::permissions
