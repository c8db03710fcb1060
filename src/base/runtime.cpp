#include "base/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

namespace platform::rt {
namespace {

// Workers wait this long for a task before they leave.
constexpr auto kIdleKeep = std::chrono::seconds(30);

size_t cores() { return std::max(1u, std::thread::hardware_concurrency()); }

struct Pool {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  size_t workers = 0;
  size_t idle = 0;
  size_t waiting = 0;  // workers inside a runtime wait
  // Workers running tasks at once: enough to keep every core busy while
  // some of them wait for a catalog connection or a file.
  const size_t running_bound = std::max<size_t>(8, 2 * cores());
  // Workers that a runtime wait may start on top, for the tasks queued
  // behind the waiting ones.
  const size_t waiting_allowance = std::max<size_t>(8, 2 * cores());

  size_t running() const { return workers - idle - waiting; }
  size_t thread_bound() const { return running_bound + waiting_allowance; }
  // A queued task that the bound on running tasks lets run finds no idle
  // worker, and no thread can be started for it: every thread waits.
  bool stuck() const { return queue.size() > idle && running() < running_bound && workers >= thread_bound(); }

  // Starts a worker when a queued task has no idle worker to take it and
  // the bounds allow one; with `mu` held, which it releases.
  void start_if_needed(std::unique_lock<std::mutex>& lock) {
    if (queue.size() > idle && running() < running_bound && workers < thread_bound()) {
      ++workers;
      lock.unlock();
      std::thread([this] { worker_loop(); }).detach();
      return;
    }
    if (!queue.empty() && idle > 0) cv.notify_one();
    lock.unlock();
  }

  void worker_loop();

  void push(std::function<void()> task) {
    std::unique_lock lock(mu);
    queue.push_back(std::move(task));
    start_if_needed(lock);
  }
};

Pool& pool() {
  // Never destroyed: detached workers may still use it at exit.
  static Pool* p = new Pool();
  return *p;
}

// Whether the calling thread is one of the pool's workers, and whether it
// is inside a runtime wait already (a wait inside a wait counts once).
thread_local bool t_is_worker = false;
thread_local bool t_waiting = false;
// Tasks the calling worker runs inside its own waits, one in another; and
// the runtime's locks it holds, while which it runs none.
thread_local int t_help_depth = 0;
thread_local int t_locks_held = 0;
constexpr int kMaxHelpDepth = 8;

void Pool::worker_loop() {
  t_is_worker = true;
  std::unique_lock lock(mu);
  for (;;) {
    // Past the bound (waiting workers came back), the worker leaves
    // rather than take another task.
    if (running() > running_bound) {
      --workers;
      return;
    }
    if (queue.empty()) {
      ++idle;
      // A queued task is taken only within the bound.
      bool got = cv.wait_for(lock, kIdleKeep, [&] { return !queue.empty() && running() < running_bound; });
      --idle;
      if (!got) {
        --workers;
        return;
      }
    }
    auto task = std::move(queue.front());
    queue.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
      // A task that throws ends alone; the worker goes on.
    }
    task = nullptr;
    lock.lock();
  }
}

}  // namespace

void spawn(std::function<void()> task) { pool().push(std::move(task)); }

size_t worker_count() {
  std::lock_guard lock(pool().mu);
  return pool().workers;
}
size_t idle_worker_count() {
  std::lock_guard lock(pool().mu);
  return pool().idle;
}
size_t running_bound() { return pool().running_bound; }
size_t thread_bound() { return pool().thread_bound(); }

namespace detail {

bool may_help() { return t_is_worker && t_help_depth < kMaxHelpDepth && t_locks_held == 0; }

bool help_if_stuck() {
  if (!may_help()) return false;
  auto& p = pool();
  std::unique_lock lock(p.mu);
  if (!p.stuck()) return false;
  auto task = std::move(p.queue.front());
  p.queue.pop_front();
  // The thread runs a task now, not a wait: its own waits in it count again.
  const bool was_waiting = t_waiting;
  if (was_waiting) --p.waiting;
  t_waiting = false;
  ++t_help_depth;
  lock.unlock();
  try {
    task();
  } catch (...) {
    // A task that throws ends alone; the wait goes on.
  }
  task = nullptr;
  --t_help_depth;
  t_waiting = was_waiting;
  lock.lock();
  if (was_waiting) ++p.waiting;
  return true;
}

WaitScope::WaitScope() : counted_(t_is_worker && !t_waiting) {
  if (!counted_) return;
  t_waiting = true;
  auto& p = pool();
  std::unique_lock lock(p.mu);
  ++p.waiting;
  p.start_if_needed(lock);
}

WaitScope::~WaitScope() {
  if (!counted_) return;
  t_waiting = false;
  auto& p = pool();
  std::lock_guard lock(p.mu);
  --p.waiting;
}

}  // namespace detail

struct CancellationToken::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  size_t next_id = 1;
  std::map<size_t, std::function<void()>> callbacks;
};

CancellationToken::CancellationToken() : s_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
  std::map<size_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(s_->mu);
    if (s_->cancelled) return;
    s_->cancelled = true;
    callbacks.swap(s_->callbacks);
    s_->cv.notify_all();
  }
  for (auto& [id, f] : callbacks) f();
}

bool CancellationToken::is_cancelled() const {
  std::lock_guard lock(s_->mu);
  return s_->cancelled;
}

bool CancellationToken::wait_for(std::chrono::nanoseconds d) const {
  std::unique_lock lock(s_->mu);
  if (s_->cancelled || d <= std::chrono::nanoseconds::zero()) return s_->cancelled;
  detail::WaitScope waiting;
  return detail::wait_for_helping(s_->cv, lock, d, [&] { return s_->cancelled; });
}

void CancellationToken::wait() const {
  std::unique_lock lock(s_->mu);
  if (s_->cancelled) return;
  detail::WaitScope waiting;
  detail::wait_helping(s_->cv, lock, [&] { return s_->cancelled; });
}

size_t CancellationToken::on_cancel(std::function<void()> f) const {
  {
    std::lock_guard lock(s_->mu);
    if (!s_->cancelled) {
      size_t id = s_->next_id++;
      s_->callbacks.emplace(id, std::move(f));
      return id;
    }
  }
  f();
  return 0;
}

void CancellationToken::unsubscribe(size_t id) const {
  if (!id) return;
  std::lock_guard lock(s_->mu);
  s_->callbacks.erase(id);
}

bool sleep_for(std::chrono::nanoseconds d, const CancellationToken* token) {
  if (!token) {
    detail::WaitScope waiting;
    std::this_thread::sleep_for(d);
    return true;
  }
  return !token->wait_for(d);
}

void FairRwMutex::lock_shared() {
  std::unique_lock lock(mu_);
  uint64_t ticket = next_ticket_++;
  auto admitted = [&] { return serving_ == ticket && !writer_; };
  if (!admitted()) {
    detail::WaitScope waiting;
    cv_.wait(lock, admitted);
  }
  ++readers_;
  ++serving_;
  ++t_locks_held;
  cv_.notify_all();
}

void FairRwMutex::unlock_shared() {
  if (t_locks_held > 0) --t_locks_held;
  std::lock_guard lock(mu_);
  --readers_;
  cv_.notify_all();
}

void FairRwMutex::lock() {
  std::unique_lock lock(mu_);
  uint64_t ticket = next_ticket_++;
  auto admitted = [&] { return serving_ == ticket && !writer_ && readers_ == 0; };
  if (!admitted()) {
    detail::WaitScope waiting;
    cv_.wait(lock, admitted);
  }
  writer_ = true;
  ++serving_;
  ++t_locks_held;
}

void FairRwMutex::unlock() {
  if (t_locks_held > 0) --t_locks_held;
  std::lock_guard lock(mu_);
  writer_ = false;
  cv_.notify_all();
}

}  // namespace platform::rt
