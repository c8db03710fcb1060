// The real korvel window under a virtual X server: it shows the page, fits a
// smaller screen, and a close request ends the process with code 0.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <filesystem>
#include <set>
#include <thread>

#include "support/process.hpp"
#include "support/test_support.hpp"

using testing_support::Process;
using testing_support::TempDir;

namespace {

Window find_window(Display* dpy, const std::string& title) {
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
  return found;
}

// Distinct colours in the window's pixels (sampled), as the screen shows them.
size_t distinct_colours(Display* dpy, Window w) {
  XWindowAttributes a{};
  if (!XGetWindowAttributes(dpy, w, &a)) return 0;
  XImage* img = XGetImage(dpy, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (!img) return 0;
  std::set<unsigned long> seen;
  for (int y = 0; y < a.height; y += 3)
    for (int x = 0; x < a.width; x += 3) seen.insert(XGetPixel(img, x, y));
  XDestroyImage(img);
  return seen.size();
}

void request_close(Display* dpy, Window w) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy, w, False, NoEventMask, &ev);
  XFlush(dpy);
}

}  // namespace

TEST(Window, ShowsThePageAndEndsWithCodeZeroOnClose) {
  if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  Process xvfb({"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x1024x24"});
  auto number = xvfb.read_line(std::chrono::seconds(60));
  ASSERT_TRUE(number) << xvfb.stderr_text();
  const std::string display = ":" + *number;

  TempDir home;
  Process app({KORVEL_BIN}, {{"DISPLAY", display},
                             {"WAYLAND_DISPLAY", ""},
                             {"HOME", home.path().string()},
                             {"XDG_DATA_HOME", (home / "data").string()},
                             {"XDG_RUNTIME_DIR", home.path().string()},
                             {"XDG_CACHE_HOME", (home / "cache").string()},
                             {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}});

  // The page hydrates its store and writes it: then it has been drawn.
  auto settings = home / "data" / "in.dravel.korvel" / "in.dravel.korvel";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  while (!std::filesystem::exists(settings) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(std::filesystem::exists(settings)) << app.stderr_text();
  EXPECT_NE(testing_support::read_file(settings).find("app-persisted-store"), std::string::npos);

  Display* dpy = XOpenDisplay(display.c_str());
  ASSERT_TRUE(dpy);
  Window w = find_window(dpy, "Korvel");
  ASSERT_TRUE(w) << "no window titled Korvel";
  XWindowAttributes a{};
  ASSERT_TRUE(XGetWindowAttributes(dpy, w, &a));
  EXPECT_LE(a.width, 1280) << "the 2500 px window is fitted to the screen";
  EXPECT_LE(a.height, 1024);
  size_t colours = 0;
  for (int i = 0; i < 100 && colours < 8; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    colours = distinct_colours(dpy, w);
  }
  EXPECT_GE(colours, 8u) << "the window shows more than one colour";

  // The page answers "app-closing" by ending the process with code 0.
  request_close(dpy, w);
  XCloseDisplay(dpy);
  EXPECT_EQ(app.wait(std::chrono::seconds(60)), 0) << app.stderr_text();
}
