/*
 * Keeps a tree of menu nodes built by page commands and hands the installed one to a presenter as
 * JSON. Each node gets a number from `new`, and parents refer to children by that number, so
 * children have to exist before a parent can list them. Every entry point takes `mu`, works on the
 * shared node table, then copies what it needs and lets go of the lock before calling the
 * presenter or the application. Installing a root, or changing something inside it, triggers a
 * draw. A choice made in the window comes back through `choose`, which looks the id up in the
 * installed tree and emits the event.
 */
#include "platform/menu.hpp"

#include <map>
#include <mutex>
#include <vector>

namespace platform::menu {

namespace {

using utils::Error;

struct Node {
  std::string kind;  // "Menu", "Submenu", "MenuItem", "Predefined"
  std::string id;
  std::string text;
  std::string accelerator;
  bool enabled = true;
  bool separator = false;
  std::vector<long long> children;
};

// Guards the four variables below. The helpers up to `item_rids` expect the caller to hold it,
// since std::mutex can't be locked twice by one thread.
std::mutex mu;
// Entries are added but not erased, so a number that was once valid stays valid, and std::map
// keeps references to nodes good while others are added.
std::map<long long, Node> nodes;
long long next_rid = 0;
long long installed_rid = 0;  // 0: none
Presenter presenter;

// Copies the subtree into JSON that no longer depends on `nodes`, so it can be used after the lock
// is released. A root puts its children under "submenus", a submenu under "items". For example, a
// Menu holding one Submenu "File" with one MenuItem "Open" gives {"submenus": [{"text": "File",
// "items": [{"text": "Open", ...}]}], ...}.
Json tree_of(long long rid) {
  const Node& n = nodes.at(rid);
  if (n.separator) return Json{{"separator", true}};
  Json out{{"id", n.id}, {"text", n.text}, {"kind", n.kind}};
  if (n.kind == "MenuItem") out["accelerator"] = n.accelerator;
  if (n.kind == "Menu" || n.kind == "Submenu") {
    Json items = Json::array();
    for (long long c : n.children) items.push_back(tree_of(c));
    out[n.kind == "Menu" ? "submenus" : "items"] = std::move(items);
  }
  return out;
}

// Whether `rid` is the installed menu or lies inside it.
bool in_installed(long long rid, long long at) {
  if (at == rid) return true;
  auto it = nodes.find(at);
  if (it == nodes.end()) return false;
  for (long long c : it->second.children)
    if (in_installed(rid, c)) return true;
  return false;
}

// Searches depth first, in child order, so the first of two items sharing an id is found. Only a
// "MenuItem" matches: a submenu with the same id is passed through, not returned.
const Node* find_item(long long at, const std::string& id) {
  const Node& n = nodes.at(at);
  if (n.kind == "MenuItem" && n.id == id) return &n;
  for (long long c : n.children)
    if (const Node* f = find_item(c, id)) return f;
  return nullptr;
}

// A number that passes here can be given to `nodes.at` without throwing, as long as the lock is
// held.
Result<long long> rid_arg(const Json& args) {
  if (!args.is_object() || !args.contains("rid") || !args["rid"].is_number_integer())
    return Error::text("missing field `rid`");
  long long rid = args["rid"].get<long long>();
  if (!nodes.count(rid)) return Error::text("no menu resource with the id " + std::to_string(rid));
  return rid;
}

Result<std::vector<long long>> item_rids(const Json& list) {
  std::vector<long long> out;
  // An absent list means no children, which lets callers pass a null Json instead of testing
  // first.
  if (list.is_null()) return out;
  if (!list.is_array()) return Error::text("invalid type for `items`, expected a list");
  for (const auto& e : list) {
    // An item is given by its resource id, alone or as [rid, kind].
    const Json& r = e.is_array() && !e.empty() ? e[0] : e;
    // One bad entry refuses the whole list, so a caller never stores half of it. An empty array
    // entry also ends here, because it is not an integer.
    if (!r.is_number_integer() || !nodes.count(r.get<long long>()))
      return Error::text("`items` names a menu resource that does not exist: " + e.dump());
    out.push_back(r.get<long long>());
  }
  return out;
}

Result<std::string> optional_text(const Json& o, const char* key) {
  if (!o.contains(key) || o[key].is_null()) return std::string();
  if (!o[key].is_string()) return Error::text(std::string("invalid type for `") + key + "`, expected a string");
  return o[key].get<std::string>();
}

class MenuPlugin : public Plugin {
 public:
  std::string name() const override { return "menu"; }

  Result<Json> handle(const AppHandle&, const std::string& command, const Json& args) override {
    std::unique_lock lock(mu);
    if (command == "new") {
      std::string kind = args.is_object() ? args.value("kind", "") : "";
      if (kind != "Menu" && kind != "Submenu" && kind != "MenuItem" && kind != "Predefined")
        return Error::text("unknown menu kind `" + kind + "`");
      const Json options = args.contains("options") && args["options"].is_object() ? args["options"] : Json::object();
      Node n;
      n.kind = kind;
      auto id = optional_text(options, "id");
      auto text = optional_text(options, "text");
      auto accel = optional_text(options, "accelerator");
      for (auto* t : {&id, &text, &accel})
        if (!t->ok()) return t->error();
      n.text = *text;
      n.accelerator = *accel;
      if (options.contains("enabled") && options["enabled"].is_boolean()) n.enabled = options["enabled"].get<bool>();
      if (kind == "Predefined") {
        std::string item = options.contains("item") && options["item"].is_string() ? options["item"].get<std::string>()
                                                                                   : "";
        if (item != "Separator") return Error::text("unsupported predefined menu item `" + item + "`");
        n.separator = true;
      }
      if (kind == "Menu" || kind == "Submenu") {
        auto items = item_rids(options.contains("items") ? options["items"] : Json());
        if (!items.ok()) return items.error();
        n.children = std::move(*items);
      }
      // Counted up only after every check has passed, so a refused call uses no number. The first
      // node gets 1, which leaves 0 free to mean "none installed".
      long long rid = ++next_rid;
      n.id = id->empty() ? "menu-" + std::to_string(rid) : *id;
      // Copied before `n` is moved into the table, because the reply still needs it.
      std::string given_id = n.id;
      nodes.emplace(rid, std::move(n));
      return Json::array({rid, given_id});
    }
    auto rid = rid_arg(args);
    if (!rid.ok()) return rid.error();
    Node& n = nodes.at(*rid);
    if (command == "append") {
      auto items = item_rids(args.contains("items") ? args["items"] : Json());
      if (!items.ok()) return items.error();
      // Adds at the end and does not look for duplicates: appending [5, 5] lists node 5 twice.
      n.children.insert(n.children.end(), items->begin(), items->end());
      // `redraw` gives up the lock, so `n` and the node table must not be touched after it.
      if (installed_rid && in_installed(*rid, installed_rid)) redraw(lock);
      return Json();
    }
    if (command == "items") {
      Json out = Json::array();
      for (long long c : n.children) out.push_back(Json::array({c, nodes.at(c).kind}));
      return out;
    }
    if (command == "get") {
      std::string id = args.is_object() && args.contains("id") && args["id"].is_string() ? args["id"].get<std::string>()
                                                                                         : "";
      for (long long c : n.children) {
        const Node& child = nodes.at(c);
        if (!child.separator && child.id == id) return Json::array({c, child.id, child.kind});
      }
      return Json();
    }
    if (command == "text") return Json(n.text);
    if (command == "set_text") {
      auto text = optional_text(args, "text");
      if (!text.ok()) return text.error();
      n.text = *text;
      // The new text is stored either way; the presenter hears of it only if the node is part of
      // the installed menu.
      if (installed_rid && in_installed(*rid, installed_rid) && presenter.set_text) {
        auto draw = presenter.set_text;
        std::string id = n.id;
        lock.unlock();
        draw(id, *text);
      }
      return Json();
    }
    if (command == "set_as_window_menu" || command == "set_as_app_menu") {
      if (n.kind != "Menu") return Error::text("only a menu can be installed");
      // One root is installed at a time, and both commands set the same variable, so the later
      // call wins.
      installed_rid = *rid;
      redraw(lock);
      return Json();
    }
    return Error::text("Command plugin:menu|" + command + " not found");
  }

 private:
  // Expects the lock held and a root installed. It copies the callback and the tree before
  // unlocking, so a slow or re-entrant draw can't block on `mu` or see the tree change. Without a
  // presenter the menu just stays recorded, and `set_presenter` draws it later.
  static void redraw(std::unique_lock<std::mutex>& lock) {
    if (!presenter.install) return;
    auto draw = presenter.install;
    Json tree = tree_of(installed_rid);
    lock.unlock();
    draw(tree);
  }
};

}  // namespace

Json installed() {
  std::lock_guard lock(mu);
  return installed_rid ? tree_of(installed_rid) : Json();
}

void set_presenter(Presenter p) {
  std::unique_lock lock(mu);
  presenter = std::move(p);
  // Covers the window that registers after the page has installed its menu: it gets the current
  // tree at once instead of waiting for the next change.
  if (installed_rid && presenter.install) {
    auto draw = presenter.install;
    Json tree = tree_of(installed_rid);
    lock.unlock();
    draw(tree);
  }
}

bool choose(const AppHandle& app, const std::string& id) {
  {
    std::lock_guard lock(mu);
    // The inner block ends the lock before `emit`, so code reached from there may call back into
    // this menu without deadlock.
    if (!installed_rid || !find_item(installed_rid, id)) return false;
  }
  app.emit("korvel-menu", Json{{"id", id}});
  return true;
}

std::unique_ptr<Plugin> plugin() { return std::make_unique<MenuPlugin>(); }

}  // namespace platform::menu
