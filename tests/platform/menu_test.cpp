// The menu plug-in: the tree the page builds, text changes, lookups, and a
// chosen item reaching the page's listeners.
#include <gtest/gtest.h>

#include "platform/menu.hpp"
#include "support/test_support.hpp"

using testing_support::TempDir;

namespace {

// Folds both outcomes of a call into one Json, so a test can compare either with ==. A refusal
// becomes an object whose one key `error` holds the display text.
Json call(platform::Plugin& p, const platform::AppHandle& app, const std::string& cmd, const Json& args) {
  auto r = p.handle(app, cmd, args);
  if (!r.ok()) return Json{{"error", r.error().display}};
  return r.value();
}

}  // namespace

TEST(MenuPlugin, BuildsInstallsRenamesAndChooses) {
  TempDir dir;
  auto app = platform::make_detached_app(dir.path(), dir.path());
  auto menu = platform::menu::plugin();
  // The answer to `new` is a pair, the resource id and then the menu id. This keeps the first,
  // because later calls name a resource by `rid`.
  auto item = [&](const std::string& id, const std::string& text, const std::string& accel) {
    return call(*menu, app, "new",
                {{"kind", "MenuItem"}, {"options", {{"id", id}, {"text", text}, {"accelerator", accel}}}})[0];
  };
  Json toolbar = item("toggle_toolbar", "Hide Toolbar", "T");
  Json sep = call(*menu, app, "new", {{"kind", "Predefined"}, {"options", {{"item", "Separator"}}}})[0];
  Json grid = item("grid_view", "Grid", "G");
  // A parent lists its children by resource id, so they are built from the leaves up: items, then
  // the submenu, then the menu.
  Json view = call(*menu, app, "new",
                   {{"kind", "Submenu"},
                    {"options", {{"id", "view_submenu"}, {"text", "View"}, {"items", {toolbar, sep, grid}}}}});
  Json main = call(*menu, app, "new", {{"kind", "Menu"}, {"options", {{"id", "mainMenu"}, {"items", {view[0]}}}}});
  EXPECT_EQ(main[1], "mainMenu");

  EXPECT_EQ(platform::menu::installed(), Json()) << "nothing is installed before it is asked for";
  // The item has been created by now, so false here shows that only the installed menu counts when
  // something is chosen.
  EXPECT_FALSE(platform::menu::choose(app, "grid_view"));

  std::vector<Json> drawn;
  // Both callbacks append to `drawn`, so its length counts every call to the presenter and its
  // order is theirs. They hold `drawn` by reference.
  platform::menu::set_presenter({[&](const Json& tree) { drawn.push_back(tree); },
                                 [&](const std::string& id, const std::string& text) {
                                   drawn.push_back(Json{{"set", id}, {"text", text}});
                                 }});
  EXPECT_EQ(call(*menu, app, "set_as_window_menu", {{"rid", main[0]}}), Json());
  ASSERT_EQ(drawn.size(), 1u);
  // This refers to an element of `drawn`. The `set_text` call below appends to that vector and may
  // move its elements, so `tree` must not be used after it.
  const Json& tree = drawn[0];
  ASSERT_EQ(tree["submenus"].size(), 1u);
  EXPECT_EQ(tree["submenus"][0]["text"], "View");
  ASSERT_EQ(tree["submenus"][0]["items"].size(), 3u);
  EXPECT_EQ(tree["submenus"][0]["items"][0]["accelerator"], "T");
  EXPECT_EQ(tree["submenus"][0]["items"][1], (Json{{"separator", true}}));

  // Lookups by id: a submenu in the menu, an item in the submenu; missing ones are null.
  Json found = call(*menu, app, "get", {{"rid", main[0]}, {"kind", "Menu"}, {"id", "view_submenu"}});
  // The lookup gives back the resource id handed out at creation, not a new one, so it can serve
  // as `rid` in the next call.
  EXPECT_EQ(found[0], view[0]);
  Json found_item = call(*menu, app, "get", {{"rid", found[0]}, {"kind", "Submenu"}, {"id", "toggle_toolbar"}});
  EXPECT_EQ(found_item[0], toolbar);
  EXPECT_EQ(call(*menu, app, "get", {{"rid", found[0]}, {"kind", "Submenu"}, {"id", "nothing"}}), Json());

  EXPECT_EQ(call(*menu, app, "set_text", {{"rid", found_item[0]}, {"kind", "MenuItem"}, {"text", "Show Toolbar"}}),
            Json());
  ASSERT_EQ(drawn.size(), 2u);
  EXPECT_EQ(drawn[1], (Json{{"set", "toggle_toolbar"}, {"text", "Show Toolbar"}}));
  EXPECT_EQ(call(*menu, app, "text", {{"rid", found_item[0]}}), "Show Toolbar");
  // The rename reached the presenter as a small change and not as a new tree, yet the installed
  // tree shows it too.
  EXPECT_EQ(platform::menu::installed()["submenus"][0]["items"][0]["text"], "Show Toolbar");

  std::vector<Json> chosen;
  app.listen("korvel-menu", [&](const Json& p) { chosen.push_back(p); });
  EXPECT_TRUE(platform::menu::choose(app, "grid_view"));
  EXPECT_FALSE(platform::menu::choose(app, "view_submenu")) << "a submenu is not an item to choose";
  EXPECT_FALSE(platform::menu::choose(app, "quit_app"));
  // Comparing the whole list also proves that the two refused choices sent no event.
  EXPECT_EQ(chosen, std::vector<Json>{(Json{{"id", "grid_view"}})});

  // Bad calls are refused with a reason and change nothing.
  EXPECT_EQ(call(*menu, app, "set_text", {{"rid", 9999}, {"text", "x"}}),
            (Json{{"error", "no menu resource with the id 9999"}}));
  EXPECT_EQ(call(*menu, app, "new", {{"kind", "Submenu"}, {"options", {{"items", {9999}}}}}),
            (Json{{"error", "`items` names a menu resource that does not exist: 9999"}}));
  EXPECT_EQ(call(*menu, app, "new", {{"kind", "Tray"}}), (Json{{"error", "unknown menu kind `Tray`"}}));
  // The submenu's id does exist; it is refused for its kind.
  EXPECT_EQ(call(*menu, app, "set_as_window_menu", {{"rid", view[0]}}),
            (Json{{"error", "only a menu can be installed"}}));
  // The presenter outlives this test, while its callbacks refer to the local `drawn`, so it is
  // replaced before that vector is destroyed.
  platform::menu::set_presenter({});
}
