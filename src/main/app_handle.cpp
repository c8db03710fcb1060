/*
 * Keeps the process-wide application handle behind an atomic pointer, so set_app_handle can
 * publish it on one thread and app_handle read it on others without a lock.
 */
#include "main/app_handle.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace korvel {
namespace {
std::atomic<const platform::AppHandle*> g_handle{nullptr};
}

const platform::AppHandle& app_handle() {
  const platform::AppHandle* h = g_handle.load(std::memory_order_acquire);
  if (!h) {
    std::fprintf(stderr, "the application handle is used before it is set\n");
    std::abort();
  }
  return *h;
}

void set_app_handle(platform::AppHandle handle) {
  auto* h = new platform::AppHandle(std::move(handle));  // lives until the process ends
  const platform::AppHandle* expected = nullptr;
  // Swaps only from null, so of two racing calls one wins and the other aborts.
  if (!g_handle.compare_exchange_strong(expected, h, std::memory_order_acq_rel)) {
    std::fprintf(stderr, "the application handle is set twice\n");
    std::abort();
  }
}

bool app_handle_is_set() { return g_handle.load(std::memory_order_acquire) != nullptr; }

}  // namespace korvel
