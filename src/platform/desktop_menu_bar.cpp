// The window's menu bar, drawn with GTK from the menu the page installed:
// items with their keys, and a chosen item handed to the page behind the keys
// pressed before it.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/test_hooks.hpp"
#include "platform/desktop_window.hpp"

namespace platform::detail {

namespace {

// A key text of the menu ("Shift+Cmd+E", "F7", "\\") as a GTK key and
// modifiers; false when it names no key. Cmd stands for Ctrl here.
bool parse_accelerator(const std::string& text, guint& key, GdkModifierType& mods) {
  key = 0;
  mods = GdkModifierType(0);
  if (text.empty()) return false;
  std::vector<std::string> parts;
  // A lone "+" or a key that is itself "+" after a modifier.
  size_t at = 0;
  while (at <= text.size()) {
    size_t plus = text.find('+', at);
    if (plus == at && plus + 1 == text.size()) {
      parts.push_back("+");
      break;
    }
    if (plus == std::string::npos) plus = text.size();
    parts.push_back(text.substr(at, plus - at));
    at = plus + 1;
  }
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    gchar* low = g_ascii_strdown(parts[i].c_str(), -1);
    std::string m = low;
    g_free(low);
    if (m == "shift") mods = GdkModifierType(mods | GDK_SHIFT_MASK);
    else if (m == "cmd" || m == "ctrl" || m == "control" || m == "cmdorctrl" || m == "commandorcontrol" ||
             m == "command")
      mods = GdkModifierType(mods | GDK_CONTROL_MASK);
    else if (m == "alt" || m == "option") mods = GdkModifierType(mods | GDK_MOD1_MASK);
    else if (m == "super" || m == "meta") mods = GdkModifierType(mods | GDK_SUPER_MASK);
    else return false;
  }
  const std::string& k = parts.back();
  if (k.size() == 1) {
    key = gdk_unicode_to_keyval(static_cast<guint32>(g_ascii_tolower(k[0])));
  } else {
    static const std::map<std::string, std::string> names = {
        {"backspace", "BackSpace"}, {"tab", "Tab"},       {"enter", "Return"}, {"escape", "Escape"},
        {"space", "space"},         {"delete", "Delete"}, {"plus", "plus"}};
    gchar* low = g_ascii_strdown(k.c_str(), -1);
    auto it = names.find(low);
    key = gdk_keyval_from_name(it != names.end() ? it->second.c_str() : k.c_str());
    g_free(low);
  }
  return key != 0 && key != GDK_KEY_VoidSymbol;
}

// What a menu item's "activate" carries: the window and the item's id.
struct MenuChoice {
  Desktop* desktop;
  std::string id;
};

void on_menu_item_activate(GtkMenuItem*, gpointer data) {
  auto* choice = static_cast<MenuChoice*>(data);
  if (choice->desktop->core) hand_to_page(*choice->desktop, Desktop::PageAction{false, choice->id});
}

}  // namespace

void install_menu(Desktop& d, const Json& tree) {
  if (!d.box) return;
  if (d.menubar) gtk_widget_destroy(d.menubar);
  d.menu_items.clear();
  if (d.accels) {
    gtk_window_remove_accel_group(GTK_WINDOW(d.window), d.accels);
    g_object_unref(d.accels);
  }
  d.accels = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(d.window), d.accels);
  d.menubar = gtk_menu_bar_new();
  gtk_widget_set_name(d.menubar, "korvel-menu-bar");
  for (const auto& sub : tree.value("submenus", Json::array())) {
    GtkWidget* top = gtk_menu_item_new_with_label(sub.value("text", "").c_str());
    d.menu_items[sub.value("id", "")] = top;
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), d.accels);
    for (const auto& item : sub.value("items", Json::array())) {
      if (item.value("separator", false)) {
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
        continue;
      }
      std::string id = item.value("id", "");
      GtkWidget* w = gtk_menu_item_new_with_label(item.value("text", "").c_str());
      guint key;
      GdkModifierType mods;
      if (parse_accelerator(item.value("accelerator", ""), key, mods)) {
        GtkWidget* label = gtk_bin_get_child(GTK_BIN(w));
        gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
        // Keys that type or edit text stay with the page, whose key map
        // leaves text fields alone; the window takes the others.
        bool takes = (mods & (GDK_CONTROL_MASK | GDK_MOD1_MASK)) != 0 || (key >= GDK_KEY_F1 && key <= GDK_KEY_F35);
        if (key == GDK_KEY_BackSpace || key == GDK_KEY_Tab) takes = false;
        if (takes) gtk_widget_add_accelerator(w, "activate", d.accels, key, mods, GTK_ACCEL_VISIBLE);
      }
      g_signal_connect_data(
          w, "activate", G_CALLBACK(on_menu_item_activate), new MenuChoice{&d, id},
          [](gpointer data, GClosure*) { delete static_cast<MenuChoice*>(data); }, GConnectFlags(0));
      d.menu_items[id] = w;
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(d.menubar), top);
  }
  gtk_box_pack_start(GTK_BOX(d.box), d.menubar, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(d.box), d.menubar, 0);
  gtk_widget_show_all(d.menubar);
  if (test_hooks::enabled()) {
    // Tests read what the bar shows from the widgets themselves.
    std::string line = "menu bar:";
    GList* children = gtk_container_get_children(GTK_CONTAINER(d.menubar));
    for (GList* c = children; c; c = c->next)
      line += std::string(" ") + gtk_menu_item_get_label(GTK_MENU_ITEM(c->data)) + ";";
    g_list_free(children);
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
  }
}

void set_menu_item_text(Desktop& d, const std::string& id, const std::string& text) {
  auto it = d.menu_items.find(id);
  if (it != d.menu_items.end()) gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text.c_str());
}

}  // namespace platform::detail
