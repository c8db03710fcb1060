// The framework's plug-ins that the page calls as "plugin:<name>|<command>".
#pragma once

#include <memory>
#include <string>

#include "platform/app.hpp"

namespace platform::plugins {

// "store": JSON settings files in the application data folder.
//   load {path} -> path; get {path, key} -> value or null; set {path, key,
//   value}; delete {path, key} -> bool; save {path}; entries {path} -> list
//   of [key, value]; keys, values, length, has, clear, reset, reload.
//   Changes are also saved by themselves 100 ms after the last one.
std::unique_ptr<Plugin> settings_store();
// "os": platform -> "linux", arch -> e.g. "x86_64", version -> kernel release.
std::unique_ptr<Plugin> os_info();
// "dialog": open {directory, multiple, title, defaultPath} -> path or null;
//   ask / confirm {message, title, kind, okLabel, cancelLabel} -> bool;
//   message {...} -> true. Shown by the transport (platform/dialogs.hpp).
std::unique_ptr<Plugin> dialog();
// "process": exit {code} ends the application; restart answers, then starts
//   the same program again with the same arguments in place of this process.
std::unique_ptr<Plugin> process();
// "updater": check -> null (no update offered).
std::unique_ptr<Plugin> updater();
// "app": name, version, identifier, framework_version.
std::unique_ptr<Plugin> app_info(std::string name, std::string version, std::string identifier);
// "path": resolve_directory {directory: "home", "appData", ...; path?},
//   join / resolve {paths}, normalize, basename, dirname, extname, is_absolute {path}.
std::unique_ptr<Plugin> paths();
// "event": emit {event, payload} to every listener; listen / unlisten.
std::unique_ptr<Plugin> events();

}  // namespace platform::plugins
