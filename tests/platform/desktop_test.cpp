// The desktop transport under a virtual X server: the window loads the page
// from the asset table, the page's call and event make the round trip
// through WebKitGTK, and an event from the core reaches the page and comes
// back. The same page, served by the loopback transport, in WebKit's own
// browser.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <optional>

#include "utils/json.hpp"

#include "support/process.hpp"
#include "support/test_support.hpp"
#include "support/virtual_screen.hpp"

using testing_support::Process;
using testing_support::TempDir;
using testing_support::VirtualScreen;

namespace {

// The page answers a close request with its backup dialog, whose "Backup"
// holds the focus: Enter, pressed until the process ends, backs up (the
// test application answers at once) and ends it.
std::optional<int> back_up_and_end(const std::string& display, Process& app) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return std::nullopt;
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  std::optional<int> code;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!code && std::chrono::steady_clock::now() < deadline) {
    if (Window w = testing_support::find_window(dpy, "Korvel")) XSetInputFocus(dpy, w, RevertToParent, CurrentTime);
    testing_support::press_key(dpy, XK_Return);
    code = app.wait(std::chrono::milliseconds(500));
  }
  XCloseDisplay(dpy);
  return code;
}

}  // namespace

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
  // handler, which prevents it and sends "app-closing"; the page answers
  // with its backup dialog, which ends the process through the process
  // plug-in with code 0.
  ASSERT_TRUE(testing_support::request_close(screen.display(), "Korvel")) << "no window titled Korvel";
  EXPECT_TRUE(app.wait_for_line("close-requested main", std::chrono::seconds(60))) << app.stderr_text();
  EXPECT_EQ(back_up_and_end(screen.display(), app), 0) << app.stderr_text();
}

// An event emitted by setup, before the page has loaded, and a close request
// that comes while setup still holds the window's loop, both reach the page
// once it runs: it echoes the event and opens its backup dialog, which ends
// the process with code 0.
TEST(Desktop, AnEventAndACloseRequestBeforeThePageHasLoadedReachIt) {
  if (!VirtualScreen::available()) GTEST_SKIP() << "Xvfb is not installed";
  VirtualScreen screen;
  ASSERT_TRUE(screen.up()) << screen.stderr_text();

  TempDir data;
  auto env = screen.gui_env(data.path());
  env["XDG_DATA_HOME"] = data.path().string();
  const auto release = data / "release-setup";
  Process app({PLATFORM_TEST_APP, "--hold-setup", release.string()}, env);
  ASSERT_TRUE(app.wait_for_line("setup holding", std::chrono::seconds(120))) << app.stderr_text();

  // The window is shown before setup runs; the page cannot load while setup
  // holds the loop that serves its files.
  Display* dpy = XOpenDisplay(screen.display().c_str());
  ASSERT_TRUE(dpy);
  Window w = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!(w = testing_support::find_window(dpy, "Korvel")) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (w) testing_support::request_close(dpy, w);
  XCloseDisplay(dpy);
  testing_support::write_file(release, "");
  ASSERT_TRUE(w) << "no window titled Korvel";

  std::set<std::string> seen;
  const std::set<std::string> wanted = {"close-requested main", R"(native korvel-echo-reply {"n":1})"};
  const auto lines_by = std::chrono::steady_clock::now() + std::chrono::seconds(150);
  while (seen.size() < wanted.size() && std::chrono::steady_clock::now() < lines_by) {
    auto line = app.read_line(std::chrono::seconds(5));
    if (line && wanted.count(*line)) seen.insert(*line);
    if (!line && app.wait(std::chrono::milliseconds(0))) break;  // ended, all read
  }
  EXPECT_EQ(seen, wanted) << app.stderr_text();
  EXPECT_EQ(back_up_and_end(screen.display(), app), 0) << app.stderr_text();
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
