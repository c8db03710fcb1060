/*
 * Opens the command library on first need and forwards calls to it through function pointers
 * looked up by name. load() runs the opening once; dispatch() goes through it and may wait, while
 * quick() just reads an atomic pointer. The data folder and the application handle must both be
 * set before the first load, since the start-up job receives their addresses.
 */
#include "main/command_module.hpp"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "base/log.hpp"
#include "platform/modules.hpp"
#include "base/runtime.hpp"
#include "main/app_handle.hpp"

namespace commands_module {

namespace {

constexpr const char* kModule = "libkorvel_commands.so";
using StartEntry = void (*)(const platform::AppHandle*, const std::filesystem::path*);
using DispatchEntry = bool (*)(platform::CommandCall*);
using QuickEntry = bool (*)(platform::CommandCall*);

std::filesystem::path g_data_folder;
std::once_flag g_once;
DispatchEntry g_dispatch = nullptr;
// Set once the module's start-up job has run; read from the transport's
// thread without waiting for `load`.
std::atomic<QuickEntry> g_quick{nullptr};
// Written inside the call_once, like g_dispatch; callers read both after passing through it, so
// neither needs a lock.
std::string g_why;

void open_and_start() {
  std::string why;
  void* module = platform::open_module(kModule, why);
  // The null check matters: glibc takes a null handle as RTLD_DEFAULT and would search the
  // libraries already loaded.
  auto start = module ? reinterpret_cast<StartEntry>(::dlsym(module, "korvel_commands_start")) : nullptr;
  auto dispatch = module ? reinterpret_cast<DispatchEntry>(::dlsym(module, "korvel_commands_dispatch")) : nullptr;
  auto quick = module ? reinterpret_cast<QuickEntry>(::dlsym(module, "korvel_commands_quick")) : nullptr;
  // A missing quick entry is tolerated: g_quick stays null and quick() returns false.
  if (!start || !dispatch) {
    if (why.empty()) why = std::string(kModule) + " has no command entry";
    g_why = "the commands cannot be loaded: " + why;
    std::fprintf(stderr, "Korvel: %s\n", g_why.c_str());
    std::fflush(stderr);
    logging::error("Korvel", g_why);
    return;
  }
  start(&korvel::app_handle(), &g_data_folder);
  g_dispatch = dispatch;
  g_quick.store(quick, std::memory_order_release);
}

}  // namespace

void set_data_folder(const std::filesystem::path& data_dir) { g_data_folder = data_dir; }

bool load(std::string* why) {
  // A failed opening also counts as the one run, so later calls get the same reason without a new
  // try.
  std::call_once(g_once, open_and_start);
  if (!g_dispatch && why) *why = g_why;
  return g_dispatch != nullptr;
}

bool self_check() {
  std::string why;
  if (platform::check_module(kModule, {"korvel_commands_start", "korvel_commands_dispatch", "korvel_commands_quick"},
                             why) &&
      platform::check_desktop_module(why))
    return true;
  std::fprintf(stderr, "the modules cannot be loaded: %s\n", why.c_str());
  return false;
}

void load_in_background() {
  platform::rt::spawn([] { (void)load(); });
}

bool dispatch(platform::CommandCall& call) {
  std::string why;
  if (!load(&why)) {
    call.reply.reject(Json(why));
    // The rejection is itself the reply, so the call counts as handled.
    return true;
  }
  return g_dispatch(&call);
}

bool quick(platform::CommandCall& call) {
  QuickEntry entry = g_quick.load(std::memory_order_acquire);
  return entry && entry(&call);
}

}  // namespace commands_module
