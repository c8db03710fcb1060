#include "main/job_events.hpp"

#include <algorithm>
#include <deque>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "main/app_handle.hpp"

bool JobStatusLimiter::admit(Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (last_) {
    auto elapsed = now > *last_ ? now - *last_ : Clock::duration::zero();
    if (elapsed <= kWindow) return false;
  }
  last_ = now;
  return true;
}

namespace {
JobStatusLimiter& calls() {
  static JobStatusLimiter limiter;
  return limiter;
}
}  // namespace

void emit_job_status(const utils::JobStatus& status) {
  korvel::app_handle().emit("job-progress", utils::to_json(status));
}

bool throttled_job_status_event(utils::JobStatus status) {
  if (!calls().admit(JobStatusLimiter::Clock::now())) return false;
  emit_job_status(status);
  return true;
}

namespace {

// The load runs, all paced by one thread: each run sends its statuses one
// every 100 ms, as a thread of its own would, without costing a thread.
// The thread ends when no run is left and starts again with the next.
class LoadRuns {
 public:
  void start() {
    std::lock_guard lock(mu_);
    if (runs_.size() >= kMaxLoadRuns) {
      // The oldest run is the one nearest its end: it ends early.
      runs_.pop_front();
      logging::info("Korvel", "too many event runs at once: the oldest one ends early");
    }
    runs_.push_back(Run{Clock::now() + kStep, 2});
    logging::info("Korvel", "Thread: Fire in the hole");
    if (thread_running_) return;
    try {
      std::thread([this] { loop(); }).detach();
      thread_running_ = true;
    } catch (const std::system_error& e) {
      runs_.pop_back();
      logging::warn("Korvel", std::string("could not start the event thread: ") + e.what());
    }
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kStep = std::chrono::milliseconds(100);
  static constexpr uint64_t kLast = 4000;
  struct Run {
    Clock::time_point due;
    uint64_t current;
  };

  void loop() {
    std::vector<uint64_t> due;
    std::unique_lock lock(mu_);
    while (!runs_.empty()) {
      Clock::time_point next = runs_.front().due;
      for (const auto& r : runs_) next = std::min(next, r.due);
      if (Clock::now() < next) {
        // Nothing wakes it early: a run added later is due later.
        lock.unlock();
        std::this_thread::sleep_until(next);
        lock.lock();
        continue;
      }
      const auto now = Clock::now();
      due.clear();
      for (auto it = runs_.begin(); it != runs_.end();) {
        if (it->due > now) {
          ++it;
          continue;
        }
        due.push_back(it->current);
        it->due = now + kStep;
        if (++it->current > kLast) it = runs_.erase(it);
        else ++it;
      }
      lock.unlock();
      for (uint64_t current : due) throttled_job_status_event(utils::JobStatus{"Indexing", kLast, current, {}, {}});
      lock.lock();
    }
    thread_running_ = false;
  }

  std::mutex mu_;
  std::deque<Run> runs_;  // oldest first
  bool thread_running_ = false;
};

LoadRuns& load_runs() {
  // Never destroyed: its thread may still run while the process ends.
  static auto* runs = new LoadRuns;
  return *runs;
}

}  // namespace

void start_job_status_load_run() { load_runs().start(); }
