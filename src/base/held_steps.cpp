#include "base/held_steps.hpp"

#include <atomic>
#include <mutex>
#include <set>
#include <string>

namespace held_steps {
namespace {

std::atomic<bool> g_any{false};
std::mutex g_mu;
std::set<std::string, std::less<>> g_held;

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

void wait_while_held(std::string_view name, const platform::rt::CancellationToken& token) {
  while (is_held(name) && !token.wait_for(std::chrono::milliseconds(5))) {
  }
}

}  // namespace held_steps
