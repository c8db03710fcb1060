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
#include "support/virtual_screen.hpp"

using testing_support::Process;
using testing_support::TempDir;
using testing_support::VirtualScreen;

namespace {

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

}  // namespace

TEST(Window, ShowsThePageAndEndsWithCodeZeroOnClose) {
  if (!VirtualScreen::available()) GTEST_SKIP() << "Xvfb is not installed";
  VirtualScreen screen;
  ASSERT_TRUE(screen.up()) << screen.stderr_text();
  const std::string display = screen.display();

  TempDir home;
  auto env = screen.gui_env(home.path());
  env["HOME"] = home.path().string();
  env["XDG_DATA_HOME"] = (home / "data").string();
  Process app({KORVEL_BIN}, env);

  // The page hydrates its store and writes it: then it has been drawn.
  auto settings = home / "data" / "in.dravel.korvel" / "in.dravel.korvel";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  while (!std::filesystem::exists(settings) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(std::filesystem::exists(settings)) << app.stderr_text();
  EXPECT_NE(testing_support::read_file(settings).find("app-persisted-store"), std::string::npos);

  Display* dpy = XOpenDisplay(display.c_str());
  ASSERT_TRUE(dpy);
  Window w = testing_support::find_window(dpy, "Korvel");
  ASSERT_TRUE(w) << "no window titled Korvel";
  XWindowAttributes a{};
  ASSERT_TRUE(XGetWindowAttributes(dpy, w, &a));
  EXPECT_LE(a.width, 1280) << "the 2500 px window is fitted to the screen";
  EXPECT_LE(a.height, 1024);
  size_t colours = 0;
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (colours < 8 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    colours = distinct_colours(dpy, w);
  }
  EXPECT_GE(colours, 8u) << "the window shows more than one colour";

  // The page answers "app-closing" by ending the process with code 0.
  testing_support::request_close(dpy, w);
  XCloseDisplay(dpy);
  EXPECT_EQ(app.wait(std::chrono::seconds(60)), 0) << app.stderr_text();
}
