/*
 * Decides whether a page may call a plug-in command, by looking the call up in two constant
 * tables. `check` passes names without the plug-in prefix, splits the others into plug-in and
 * command, tries the denials and then the grants, and refuses whatever neither table settles. A
 * grant counts only for a local page in the one window named by `kGrantedWindow`.
 * `allowed_commands` turns the grant table back into full call names, while `fs_scope` returns a
 * fixed list that `check` does not consult.
 */
#include "platform/permissions.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <string_view>

namespace platform::permissions {

namespace {

// One resolved grant: the command and how many permissions grant it.
struct Grant {
  // Both views point at string literals, which live as long as the program, so the tables can be
  // constexpr and need no setup at start.
  std::string_view plugin;
  std::string_view command;
  int records;
};

// The grants of window "main" (local pages only).
constexpr Grant kAllowed[] = {
    {"app", "identifier", 1},
    {"app", "name", 1},
    {"app", "version", 1},
    {"app", "framework_version", 1},

    {"dialog", "ask", 1},
    {"dialog", "confirm", 1},
    {"dialog", "message", 2},
    {"dialog", "open", 2},
    {"dialog", "save", 1},

    {"event", "emit", 1},
    {"event", "emit_to", 1},
    {"event", "listen", 1},
    {"event", "unlisten", 1},

    {"fs", "exists", 4},
    {"fs", "fstat", 4},
    {"fs", "lstat", 4},
    {"fs", "read_dir", 4},
    {"fs", "size", 4},
    {"fs", "stat", 4},

    {"menu", "append", 2},
    {"menu", "create_default", 1},
    {"menu", "get", 2},
    {"menu", "insert", 1},
    {"menu", "is_checked", 1},
    {"menu", "is_enabled", 1},
    {"menu", "items", 1},
    {"menu", "new", 2},
    {"menu", "popup", 1},
    {"menu", "prepend", 1},
    {"menu", "remove", 1},
    {"menu", "remove_at", 1},
    {"menu", "set_accelerator", 1},
    {"menu", "set_as_app_menu", 2},
    {"menu", "set_as_help_menu_for_nsapp", 1},
    {"menu", "set_as_window_menu", 2},
    {"menu", "set_as_windows_menu_for_nsapp", 1},
    {"menu", "set_checked", 1},
    {"menu", "set_enabled", 1},
    {"menu", "set_icon", 1},
    {"menu", "set_text", 2},
    {"menu", "text", 2},

    {"os", "arch", 1},
    {"os", "exe_extension", 1},
    {"os", "family", 1},
    {"os", "locale", 1},
    {"os", "os_type", 1},
    {"os", "platform", 2},
    {"os", "version", 1},

    {"path", "basename", 1},
    {"path", "dirname", 1},
    {"path", "extname", 1},
    {"path", "is_absolute", 1},
    {"path", "join", 1},
    {"path", "normalize", 1},
    {"path", "resolve", 1},
    {"path", "resolve_directory", 1},

    {"process", "exit", 2},
    {"process", "restart", 1},

    {"resources", "close", 1},

    {"store", "clear", 1},
    {"store", "delete", 2},
    {"store", "entries", 1},
    {"store", "get", 2},
    {"store", "get_store", 1},
    {"store", "has", 1},
    {"store", "keys", 1},
    {"store", "length", 1},
    {"store", "load", 2},
    {"store", "reload", 1},
    {"store", "reset", 1},
    {"store", "save", 2},
    {"store", "set", 2},
    {"store", "values", 1},

    {"tray", "get_by_id", 1},
    {"tray", "new", 1},
    {"tray", "remove_by_id", 1},
    {"tray", "set_icon", 1},
    {"tray", "set_icon_as_template", 1},
    {"tray", "set_menu", 1},
    {"tray", "set_show_menu_on_left_click", 1},
    {"tray", "set_temp_dir_path", 1},
    {"tray", "set_title", 1},
    {"tray", "set_tooltip", 1},
    {"tray", "set_visible", 1},

    {"updater", "cancel", 1},
    {"updater", "check", 2},
    {"updater", "download", 1},
    {"updater", "download_and_install", 2},
    {"updater", "install", 1},
    {"updater", "running", 1},

    {"window", "available_monitors", 1},
    {"window", "current_monitor", 1},
    {"window", "cursor_position", 1},
    {"window", "get_all_windows", 1},
    {"window", "inner_position", 1},
    {"window", "inner_size", 1},
    {"window", "internal_toggle_maximize", 1},
    {"window", "is_always_on_top", 1},
    {"window", "is_closable", 1},
    {"window", "is_decorated", 1},
    {"window", "is_enabled", 1},
    {"window", "is_focused", 1},
    {"window", "is_fullscreen", 1},
    {"window", "is_maximizable", 1},
    {"window", "is_maximized", 1},
    {"window", "is_minimizable", 1},
    {"window", "is_minimized", 1},
    {"window", "is_resizable", 1},
    {"window", "is_visible", 1},
    {"window", "maximize", 1},
    {"window", "monitor_from_point", 1},
    {"window", "outer_position", 1},
    {"window", "outer_size", 1},
    {"window", "primary_monitor", 1},
    {"window", "scale_factor", 1},
    {"window", "set_title", 1},
    {"window", "theme", 1},
    {"window", "title", 1},
};

// Denied for every local page; a denial wins over a grant.
constexpr Grant kDenied[] = {{"menu", "insert", 1}};

// Compared exactly, including case. A window with another label has no plug-in grants at all, so a
// new window needs a change to `check` as well as to the table.
constexpr std::string_view kGrantedWindow = "main";

// The reverse of the split in `check`: the row {"store", "get", 2} becomes "plugin:store|get".
std::string full_name(const Grant& g) { return "plugin:" + std::string(g.plugin) + "|" + std::string(g.command); }

// The authority is shared by every call; one check holds its lock.
std::mutex authority_mu;

// Scans the rows in turn and needs both parts to be equal. There are no wildcards or prefixes, so
// a grant for "set" does not cover "set_text", and every new command needs a row of its own.
bool listed(const Grant* begin, const Grant* end, std::string_view plugin, std::string_view command) {
  return std::any_of(begin, end, [&](const Grant& g) { return g.plugin == plugin && g.command == command; });
}

}  // namespace

// Takes a local call from "main" like this: "plugin:store|get" has a grant and no denial, so it
// passes; "plugin:menu|insert" has both, so it is refused; "plugin:os|hostname" has neither, so it
// is refused too. The same "plugin:store|get" from another window, or from a page that is not
// local, is refused.
utils::Status check(const std::string& command, const std::string& window_label, bool local_origin) {
  static const std::string prefix = "plugin:";
  // `rfind` with position 0 only tests the start of the string, so "plugin:" further inside a name
  // does not count.
  if (command.rfind(prefix, 0) != 0) return utils::ok_status();
  std::string rest = command.substr(prefix.size());
  auto bar = rest.find('|');
  // The first bar splits the name; a later one stays in the command and matches no row. Without a
  // bar the command is empty, which also matches no row, so "plugin:store" alone is refused.
  std::string plugin = bar == std::string::npos ? rest : rest.substr(0, bar);
  std::string name = bar == std::string::npos ? std::string() : rest.substr(bar + 1);
  auto refused = utils::Error::text("Command " + command + " not allowed by ACL");

  std::lock_guard lock(authority_mu);
  // Has to come before the grants, since a command may stand in both tables. The window label is
  // not looked at here, so a denial holds for every local page.
  if (local_origin && listed(std::begin(kDenied), std::end(kDenied), plugin, name)) return refused;
  // All three conditions must hold; failing any of them leads to the same refusal text, so the
  // page can't tell which one it was.
  if (local_origin && window_label == kGrantedWindow && listed(std::begin(kAllowed), std::end(kAllowed), plugin, name))
    return utils::ok_status();
  return refused;
}

// Needs no lock, as it reads only constants.
std::vector<std::string> allowed_commands(const std::string& window_label) {
  std::vector<std::string> out;
  if (window_label != kGrantedWindow) return out;
  for (const auto& g : kAllowed) out.push_back(full_name(g));
  // The table is not in sorted order: "framework_version" is the fourth row of "app" but comes
  // first in the result.
  std::sort(out.begin(), out.end());
  return out;
}

// The repeated entries are part of the returned value, so a caller comparing the list must expect
// them. The variables are returned as written, not expanded to real folders.
std::vector<std::string> fs_scope() { return {"$DESKTOP", "$DESKTOP", "$DESKTOP/**", "$HOME", "$HOME", "$HOME/**"}; }

}  // namespace platform::permissions
