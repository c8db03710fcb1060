// The desktop transport under a virtual X server: the window loads the page
// from the asset table, the page's call and event make the round trip
// through WebKitGTK, and an event from the core reaches the page and comes
// back. The same page, served by the loopback transport, in WebKit's own
// browser.
#include <gtest/gtest.h>

#include <filesystem>

#include "utils/json.hpp"

#include "support/process.hpp"
#include "support/test_support.hpp"

using testing_support::Process;
using testing_support::TempDir;

TEST(Desktop, PageCallsAndEventsRoundTripThroughTheWebView) {
  if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  // -displayfd picks a free display and writes its number on stdout.
  Process xvfb({"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x1024x24"});
  auto display = xvfb.read_line(std::chrono::seconds(60));
  ASSERT_TRUE(display) << xvfb.stderr_text();

  TempDir data;
  Process app({PLATFORM_TEST_APP},
              {{"DISPLAY", ":" + *display},
               {"WAYLAND_DISPLAY", ""},
               {"XDG_DATA_HOME", data.path().string()},
               {"XDG_RUNTIME_DIR", data.path().string()},
               {"XDG_CACHE_HOME", (data / "cache").string()},
               {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}});
  // The page invokes "plugin:os|platform" and then emits "page-ready".
  auto ready = app.wait_for_line("native page-ready", std::chrono::seconds(180));
  ASSERT_TRUE(ready) << app.stderr_text();
  EXPECT_EQ(*ready, R"(native page-ready {"platform":"linux","desktop":true})");
  // On "page-ready" the app emits "korvel-echo" {"n":7}; the page echoes it.
  auto echo = app.wait_for_line("native korvel-echo-reply", std::chrono::seconds(60));
  ASSERT_TRUE(echo) << app.stderr_text();
  EXPECT_EQ(*echo, R"(native korvel-echo-reply {"n":7})");
  EXPECT_FALSE(app.wait(std::chrono::milliseconds(0))) << "the window stays open";
}

TEST(Browser, PageWorksOverTheLoopbackTransport) {
  const char* browser = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
  if (!std::filesystem::exists("/usr/bin/Xvfb") || !std::filesystem::exists(browser))
    GTEST_SKIP() << "Xvfb or WebKit's MiniBrowser is not installed";
  Process xvfb({"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x1024x24"});
  auto display = xvfb.read_line(std::chrono::seconds(60));
  ASSERT_TRUE(display) << xvfb.stderr_text();

  TempDir data;
  Process app({PLATFORM_TEST_APP, "--serve"}, {{"XDG_DATA_HOME", data.path().string()}});
  auto first = app.read_line(std::chrono::seconds(60));
  ASSERT_TRUE(first) << app.stderr_text();
  Json addr = Json::parse(*first);
  std::string url = addr["url"].get<std::string>() + "#token=" + addr["token"].get<std::string>();

  Process page({browser, url}, {{"DISPLAY", ":" + *display},
                                {"WAYLAND_DISPLAY", ""},
                                {"XDG_RUNTIME_DIR", data.path().string()},
                                {"XDG_CACHE_HOME", (data / "cache").string()},
                                {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}});
  // fetch to /ipc, POST /event and the event stream, all from the page.
  auto ready = app.wait_for_line("native page-ready", std::chrono::seconds(180));
  ASSERT_TRUE(ready) << app.stderr_text() << page.stderr_text();
  EXPECT_EQ(*ready, R"(native page-ready {"platform":"linux","desktop":false})");
  auto echo = app.wait_for_line("native korvel-echo-reply", std::chrono::seconds(60));
  ASSERT_TRUE(echo) << page.stderr_text();
  EXPECT_EQ(*echo, R"(native korvel-echo-reply {"n":7})");
}
