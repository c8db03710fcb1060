// The desktop transport under a virtual X server: the window loads the page
// from the asset table, the page's call and event make the round trip
// through WebKitGTK, and an event from the core reaches the page and comes
// back. The same page, served by the loopback transport, in WebKit's own
// browser.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <filesystem>

#include "utils/json.hpp"

#include "support/process.hpp"
#include "support/test_support.hpp"

using testing_support::Process;
using testing_support::TempDir;

namespace {

// Finds the top-level window titled `title` on `display` and asks it to
// close the way a window manager does (WM_DELETE_WINDOW); false when no such
// window exists.
bool request_close(const std::string& display, const std::string& title) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return false;
  Window root = DefaultRootWindow(dpy), parent = 0, *children = nullptr;
  unsigned n = 0;
  Window found = 0;
  if (XQueryTree(dpy, root, &root, &parent, &children, &n)) {
    for (unsigned i = 0; i < n && !found; ++i) {
      char* name = nullptr;
      if (XFetchName(dpy, children[i], &name) && name) {
        if (title == name) found = children[i];
        XFree(name);
      }
    }
    if (children) XFree(children);
  }
  if (found) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = found;
    ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, found, False, NoEventMask, &ev);
    XFlush(dpy);
  }
  XCloseDisplay(dpy);
  return found != 0;
}

}  // namespace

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

  // A close request from the window manager reaches the window-event
  // handler, which prevents it and sends "app-closing"; the page answers by
  // ending the process through the process plug-in with code 0.
  ASSERT_TRUE(request_close(":" + *display, "Korvel")) << "no window titled Korvel";
  EXPECT_TRUE(app.wait_for_line("close-requested main", std::chrono::seconds(60))) << app.stderr_text();
  EXPECT_EQ(app.wait(std::chrono::seconds(60)), 0) << app.stderr_text();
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
