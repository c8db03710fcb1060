// A virtual X screen (Xvfb on a free display) for the window tests, and the
// window manager's part: finding a top-level window by its title and asking
// it to close.
#pragma once

#include <X11/Xlib.h>

#include <filesystem>
#include <initializer_list>
#include <map>
#include <string>

#include "support/process.hpp"

namespace testing_support {

class VirtualScreen {
 public:
  // Whether Xvfb is installed here.
  static bool available();
  explicit VirtualScreen(const std::string& screen = "1280x1024x24");
  // True once Xvfb told the display it picked.
  bool up() const { return !display_.empty(); }
  // ":N".
  const std::string& display() const { return display_; }
  std::string stderr_text() { return xvfb_.stderr_text(); }
  // The environment of a GUI child on this screen, its runtime and cache
  // folders below `home` and WebKit drawing without compositing.
  std::map<std::string, std::string> gui_env(const std::filesystem::path& home) const;

 private:
  Process xvfb_;
  std::string display_;
};

// The top-level window titled `title`; 0 when there is none.
Window find_window(Display* dpy, const std::string& title);
// Sends WM_DELETE_WINDOW the way a window manager does.
void request_close(Display* dpy, Window w);
// Both of the above on `display`; false when no such window exists.
bool request_close(const std::string& display, const std::string& title);
// Presses and releases `key` with `mods` held, as a keyboard would, into
// the window that has the input focus.
void press_key(Display* dpy, KeySym key, std::initializer_list<KeySym> mods = {});

}  // namespace testing_support
