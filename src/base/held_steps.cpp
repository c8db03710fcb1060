/*
 * Makes threads that reach a held name pause until it is released or their token ends the wait,
 * and counts those paused at each name. One mutex guards both containers.
 */
#include "base/held_steps.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace held_steps {
namespace {

std::atomic<bool> g_any{false};
std::mutex g_mu;
std::set<std::string, std::less<>> g_held;
std::map<std::string, size_t, std::less<>> g_waiting;

}  // namespace

void set(std::string_view name, bool held) {
  std::lock_guard lock(g_mu);
  if (held) g_held.emplace(name);
  else if (auto it = g_held.find(name); it != g_held.end()) g_held.erase(it);
  g_any.store(!g_held.empty());
}

bool is_held(std::string_view name) {
  if (!g_any.load(std::memory_order_relaxed)) return false;  // the one check on every ordinary run
  std::lock_guard lock(g_mu);
  return g_held.find(name) != g_held.end();
}

size_t waiting_at(std::string_view name) {
  std::lock_guard lock(g_mu);
  auto it = g_waiting.find(name);
  return it == g_waiting.end() ? 0 : it->second;
}

void wait_while_held(std::string_view name, const platform::rt::CancellationToken& token) {
  if (!is_held(name)) return;
  {
    std::lock_guard lock(g_mu);
    ++g_waiting[std::string(name)];
  }
  // Polls with the mutex free between checks, so set() can get in to release the name.
  while (is_held(name) && !token.wait_for(std::chrono::milliseconds(5))) {
  }
  std::lock_guard lock(g_mu);
  // With two threads waiting, the count goes 2, 1, 0, and the last to leave drops the entry.
  if (auto it = g_waiting.find(name); it != g_waiting.end() && --it->second == 0) g_waiting.erase(it);
}

}  // namespace held_steps
