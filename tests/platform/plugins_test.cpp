#include <gtest/gtest.h>

#include "platform/plugins.hpp"
#include "support/test_support.hpp"

using testing_support::TempDir;

namespace {

Json call(platform::Plugin& p, const platform::AppHandle& app, const std::string& cmd, const Json& args) {
  auto r = p.handle(app, cmd, args);
  if (!r.ok()) return Json{{"error", r.error().display}};
  return r.value();
}

}  // namespace

TEST(StorePlugin, SetSaveAndLoadInAFreshInstance) {
  TempDir dir;
  auto app = platform::make_detached_app(dir.path(), dir.path());
  {
    auto store = platform::plugins::settings_store();
    EXPECT_EQ(call(*store, app, "load", {{"path", "in.dravel.korvel"}}), "in.dravel.korvel");
    EXPECT_EQ(call(*store, app, "get", {{"path", "in.dravel.korvel"}, {"key", "k"}}), Json());
    call(*store, app, "set", {{"path", "in.dravel.korvel"}, {"key", "k"}, {"value", {{"state", {1, 2}}}}});
    call(*store, app, "set", {{"path", "in.dravel.korvel"}, {"key", "gone"}, {"value", true}});
    EXPECT_EQ(call(*store, app, "delete", {{"path", "in.dravel.korvel"}, {"key", "gone"}}), true);
    EXPECT_EQ(call(*store, app, "delete", {{"path", "in.dravel.korvel"}, {"key", "gone"}}), false);
    EXPECT_FALSE(std::filesystem::exists(dir / "in.dravel.korvel")) << "nothing is written before save";
    EXPECT_EQ(call(*store, app, "save", {{"path", "in.dravel.korvel"}}), Json());
  }
  auto store = platform::plugins::settings_store();
  EXPECT_EQ(call(*store, app, "get", {{"path", "in.dravel.korvel"}, {"key", "k"}}), (Json{{"state", {1, 2}}}));
  EXPECT_EQ(call(*store, app, "entries", {{"path", "in.dravel.korvel"}}), (Json{{"k", {{"state", {1, 2}}}}}));
}

TEST(StorePlugin, BadInputIsRefusedAndLosesNothing) {
  TempDir dir;
  auto app = platform::make_detached_app(dir.path(), dir.path());
  testing_support::write_file(dir / "broken.json", "{not json");
  auto store = platform::plugins::settings_store();
  struct Case { const char* cmd; Json args; const char* error_part; };
  const Case cases[] = {
      {"get", {{"path", "broken.json"}, {"key", "k"}}, "is not JSON"},
      {"get", {{"path", "../outside"}, {"key", "k"}}, "invalid store path"},
      {"get", {{"path", "/etc/passwd"}, {"key", "k"}}, "invalid store path"},
      {"get", {{"key", "k"}}, "missing field `path`"},
      {"get", {{"path", 5}}, "expected a string"},
      {"get", {{"path", "ok.json"}}, "missing field `key`"},
  };
  for (auto& c : cases) {
    Json r = call(*store, app, c.cmd, c.args);
    ASSERT_TRUE(r.is_object() && r.contains("error")) << c.args.dump();
    EXPECT_NE(r["error"].get<std::string>().find(c.error_part), std::string::npos) << r.dump();
  }
  EXPECT_EQ(testing_support::read_file(dir / "broken.json"), "{not json");
}

TEST(OtherPlugins, AnswersOfTheMinimalPlugins) {
  TempDir dir;
  auto app = platform::make_detached_app(dir.path(), dir.path());
  auto os = platform::plugins::os_info();
  EXPECT_EQ(os->name(), "os");
  EXPECT_EQ(call(*os, app, "platform", {}), "linux");
  EXPECT_FALSE(call(*os, app, "arch", {}).get<std::string>().empty());
  auto updater = platform::plugins::updater();
  EXPECT_EQ(call(*updater, app, "check", {}), Json());
  auto dialog = platform::plugins::dialog();
  EXPECT_EQ(call(*dialog, app, "open", {}), (Json{{"error", "dialog open: not available yet"}}));
  auto process = platform::plugins::process();
  EXPECT_EQ(call(*process, app, "exit", {{"code", "x"}}), (Json{{"error", "invalid type for `code`, expected i32"}}));
}
