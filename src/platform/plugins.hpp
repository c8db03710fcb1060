// The framework's plug-ins that the page calls as "plugin:<name>|<command>".
#pragma once

#include <memory>

#include "platform/app.hpp"

namespace platform::plugins {

// "store": JSON settings files in the application data folder.
//   load {path} -> path; get {path, key} -> value or null; set {path, key,
//   value}; delete {path, key} -> bool; save {path}; entries {path} -> object.
std::unique_ptr<Plugin> settings_store();
// "os": platform -> "linux", arch -> e.g. "x86_64", version -> kernel release.
std::unique_ptr<Plugin> os_info();
// "dialog": native dialogs (none yet).
std::unique_ptr<Plugin> dialog();
// "process": exit {code} ends the application.
std::unique_ptr<Plugin> process();
// "updater": check -> null (no update offered).
std::unique_ptr<Plugin> updater();

}  // namespace platform::plugins
