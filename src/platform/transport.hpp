// What the transports share: delivery of the page's calls and window events
// to the plug-ins and handlers of the running application.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/app.hpp"
#include "platform/app_shared.hpp"

namespace platform::detail {

struct Core {
  AppHandle app;
  std::vector<std::unique_ptr<Plugin>>* plugins = nullptr;
  CommandHandler handler;
  // Answers what it can at once, on the transport's own thread (see
  // Builder::quick_handler); may be empty.
  CommandHandler quick_handler;
  std::vector<WindowEventHandler>* window_handlers = nullptr;
  // Called by the headless transport once its address is printed.
  std::function<void()> ready;

  // Hands one call to its plug-in ("plugin:<name>|<command>") or to the
  // command handler; the call is answered exactly once.
  void deliver_call(CommandCall call);
  // Offers the call to the quick handler; true when it answered the call.
  // False leaves the call for deliver_call, marked as offered.
  bool try_quick(CommandCall& call);
  // Runs the window-event handlers; true when a close request was prevented.
  bool window_event(const std::string& label, WindowEventKind kind);
};

// A random hex token from /dev/urandom (32 hex characters).
std::string random_token();

// Runs the loopback HTTP transport; `run_setup` is called on the calling
// (main) thread after the server is bound and before any call is delivered.
// Comes back only with an error.
Status run_headless(Core& core, const AppContext& context, const RunOptions& options,
                    const std::function<Status()>& run_setup, bool print_browser_hint);

// Availability of a display for the desktop transport.
bool display_available();
// Runs the GTK window; false in `started` when GTK could not start (the
// caller then falls back to headless).
Status run_desktop(Core& core, const AppContext& context, const std::function<Status()>& run_setup, bool& started);

}  // namespace platform::detail
