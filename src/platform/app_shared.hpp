// The state behind every AppHandle and Window of one application.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <typeindex>
#include <any>

#include "platform/app.hpp"

namespace platform {

// What carries events to the page: set by the running transport.
class PageSink {
 public:
  virtual ~PageSink() = default;
  // Delivers an event to the page of `window_label` (all pages when empty);
  // false when no page could take it.
  virtual bool emit_to_page(const std::string& window_label, const std::string& event, const Json& payload) = 0;
  // Ends the event loop and the process with `code`.
  virtual void exit(int code) = 0;
  // Runs `job` once the call being delivered now has been answered (the
  // answer handed to the transport): on the main thread after it.
  virtual void after_current_call(std::function<void()> job);
};

struct AppShared {
  std::string identifier;
  std::filesystem::path data_dir_override;      // empty: resolve from XDG
  std::filesystem::path resource_dir_override;  // empty: beside the executable

  std::mutex mu;
  std::map<std::type_index, std::any> state;
  struct Listener {
    std::string event;
    std::function<void(const Json&)> handler;
  };
  std::map<size_t, Listener> listeners;
  size_t next_listener = 1;

  std::mutex sink_mu;
  PageSink* sink = nullptr;  // null: no page (detached)

  // Hands a page event (or an emitted one) to the native listeners.
  void deliver_native(const std::string& event, const Json& payload);

  // Set by the builder once setup has succeeded; run at most once, by
  // whichever way the process ends first (see Builder::on_exit).
  std::function<void()> exit_hook;
  std::atomic<bool> exit_hook_ran{false};
  void run_exit_hook();
};

// From now on SIGINT, SIGTERM and SIGHUP end the process as a clean exit does
// (answers written out, the exit hook run), and then as the signal would.
void end_on_signals(const AppHandle& app);

}  // namespace platform
