// Opens the desktop transport, a module beside the executable, only when a
// window is to be shown: GTK and WebKit are large, and the headless server
// starts without them.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "platform/modules.hpp"
#include "platform/transport.hpp"

namespace platform::detail {

namespace {

constexpr const char* kModule = "libkorvel_desktop.so";
using Entry = void (*)(Core*, const AppContext*, const std::function<Status()>*, bool*, Status*);

}  // namespace

bool display_available() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

Status run_desktop(Core& core, const AppContext& context, const std::function<Status()>& run_setup, bool& started) {
  started = false;
  std::string why;
  void* module = open_module(kModule, why);
  Entry entry = module ? reinterpret_cast<Entry>(::dlsym(module, "korvel_run_desktop")) : nullptr;
  if (!entry) {
    if (why.empty()) why = "the desktop module has no entry";
    std::fprintf(stderr, "Korvel: cannot load the desktop window (%s)\n", why.c_str());
    return utils::ok_status();
  }
  Status result = utils::ok_status();
  entry(&core, &context, &run_setup, &started, &result);
  return result;
}

}  // namespace platform::detail

namespace platform {

bool check_desktop_module(std::string& why) { return check_module(detail::kModule, {"korvel_run_desktop"}, why); }

}  // namespace platform
