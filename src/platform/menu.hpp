// The native menu that the page builds through the "menu" plug-in. The
// plug-in keeps the menu's tree; the desktop window draws the installed one
// as its GTK menu bar. A chosen item is sent to the page as the event
// "korvel-menu" with {"id": item id}.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/app.hpp"

namespace platform::menu {

// The installed menu as JSON: {"id", "submenus": [{"id", "text", "items":
// [{"id", "text", "accelerator"} or {"separator": true}]}]}; null when none.
Json installed();

// Draws menus for a window: `install` gets the tree of `installed()` each
// time a menu is installed, `set_text` the new text of an item (or of a
// submenu) of the installed menu. Called on the thread of the plug-in call.
struct Presenter {
  std::function<void(const Json& tree)> install;
  std::function<void(const std::string& id, const std::string& text)> set_text;
};
void set_presenter(Presenter presenter);

// An item of the installed menu was chosen: tells the page. False (and
// nothing sent) when the installed menu has no item with that id.
bool choose(const AppHandle& app, const std::string& id);

// "menu":
//   new {kind: "Menu" | "Submenu" | "MenuItem" | "Predefined", options:
//     {id?, text?, enabled?, accelerator?, items?: [rid...], item?:
//     "Separator"}} -> [rid, id];
//   append {rid, kind, items: [rid...]}; items {rid} -> [[rid, kind]...];
//   get {rid, kind, id} -> [rid, id, kind] of a direct child, or null;
//   text {rid} -> text; set_text {rid, text};
//   set_as_window_menu / set_as_app_menu {rid} -> null (installs it).
std::unique_ptr<Plugin> plugin();

}  // namespace platform::menu
