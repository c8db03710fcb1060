/*
 * Runs an X server without a monitor for tests and drives windows on it as a user or window
 * manager would. The constructor learns the display number from the server's output, gui_env()
 * passes it on to a program, and the free functions find that program's window, ask it to close or
 * send it keys over Xlib.
 */
#include "support/virtual_screen.hpp"

#include <X11/extensions/XTest.h>

#include <X11/Xutil.h>

namespace testing_support {

bool VirtualScreen::available() { return std::filesystem::exists("/usr/bin/Xvfb"); }

// -displayfd picks a free display and writes its number on stdout.
VirtualScreen::VirtualScreen(const std::string& screen)
    : xvfb_({"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", screen}) {
  // The number comes once the server is ready, so this also waits for its start; "99" becomes
  // ":99".
  if (auto number = xvfb_.read_line(std::chrono::seconds(60))) display_ = ":" + *number;
}

std::map<std::string, std::string> VirtualScreen::gui_env(const std::filesystem::path& home) const {
  return {{"DISPLAY", display_},
          {"WAYLAND_DISPLAY", ""},
          {"XDG_RUNTIME_DIR", home.string()},
          {"XDG_CACHE_HOME", (home / "cache").string()},
          {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}};
}

// Looks at the direct children of the root only, which is where top-level windows sit when no
// window manager puts them into frames. The title must match exactly; 0 means none did.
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

void request_close(Display* dpy, Window w) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // With no event mask the message goes to the client that created the window, which can then run
  // its own close handling.
  XSendEvent(dpy, w, False, NoEventMask, &ev);
  XFlush(dpy);
}

bool request_close(const std::string& display, const std::string& title) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return false;
  const Window found = find_window(dpy, title);
  if (found) request_close(dpy, found);
  XCloseDisplay(dpy);
  // True means the window was found and asked, not that it has closed.
  return found != 0;
}

// Modifiers go down before the key and up after it: Control with q is Control down, q down, q up,
// Control up. Keycodes name keys, not symbols, so a shifted symbol needs Shift in `mods`.
void press_key(Display* dpy, KeySym key, std::initializer_list<KeySym> mods) {
  for (KeySym m : mods) XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, m), True, 0);
  XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, key), True, 0);
  XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, key), False, 0);
  for (KeySym m : mods) XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, m), False, 0);
  XFlush(dpy);
}

}  // namespace testing_support
