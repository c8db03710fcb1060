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
#include "support/virtual_screen.hpp"

using testing_support::Process;
using testing_support::TempDir;
using testing_support::VirtualScreen;


TEST(Desktop, PageCallsAndEventsRoundTripThroughTheWebView) {
  if (!VirtualScreen::available()) GTEST_SKIP() << "Xvfb is not installed";
  VirtualScreen screen;
  ASSERT_TRUE(screen.up()) << screen.stderr_text();

  TempDir data;
  auto env = screen.gui_env(data.path());
  env["XDG_DATA_HOME"] = data.path().string();
  Process app({PLATFORM_TEST_APP}, env);
  // The page invokes "plugin:os|platform" and then emits "page-ready".
  auto ready = app.wait_for_line("native page-ready", std::chrono::seconds(180));
  ASSERT_TRUE(ready) << app.stderr_text();
  EXPECT_EQ(*ready, R"(native page-ready {"platform":"linux","desktop":true})");
  // On "page-ready" the app emits "korvel-echo" {"n":7}; the page echoes it.
  auto echo = app.wait_for_line("native korvel-echo-reply", std::chrono::seconds(60));
  ASSERT_TRUE(echo) << app.stderr_text();
  EXPECT_EQ(*echo, R"(native korvel-echo-reply {"n":7})");

  // A close request from the window manager reaches the window-event
  // handler, which prevents it and sends "app-closing"; the page answers by
  // ending the process through the process plug-in with code 0.
  ASSERT_TRUE(testing_support::request_close(screen.display(), "Korvel")) << "no window titled Korvel";
  EXPECT_TRUE(app.wait_for_line("close-requested main", std::chrono::seconds(60))) << app.stderr_text();
  EXPECT_EQ(app.wait(std::chrono::seconds(60)), 0) << app.stderr_text();
}

TEST(Browser, PageWorksOverTheLoopbackTransport) {
  const char* browser = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
  if (!VirtualScreen::available() || !std::filesystem::exists(browser))
    GTEST_SKIP() << "Xvfb or WebKit's MiniBrowser is not installed";
  VirtualScreen screen;
  ASSERT_TRUE(screen.up()) << screen.stderr_text();

  TempDir data;
  Process app({PLATFORM_TEST_APP, "--serve"}, {{"XDG_DATA_HOME", data.path().string()}});
  auto first = app.read_line(std::chrono::seconds(60));
  ASSERT_TRUE(first) << app.stderr_text();
  Json addr = Json::parse(*first);
  std::string url = addr["url"].get<std::string>() + "#token=" + addr["token"].get<std::string>();

  Process page({browser, url}, screen.gui_env(data.path()));
  // fetch to /ipc, POST /event and the event stream, all from the page.
  auto ready = app.wait_for_line("native page-ready", std::chrono::seconds(180));
  ASSERT_TRUE(ready) << app.stderr_text() << page.stderr_text();
  EXPECT_EQ(*ready, R"(native page-ready {"platform":"linux","desktop":false})");
  auto echo = app.wait_for_line("native korvel-echo-reply", std::chrono::seconds(60));
  ASSERT_TRUE(echo) << page.stderr_text();
  EXPECT_EQ(*echo, R"(native korvel-echo-reply {"n":7})");
}
