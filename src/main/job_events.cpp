#include "main/job_events.hpp"

#include <system_error>
#include <thread>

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

void start_job_status_load_run() {
  try {
    std::thread([] {
      logging::info("Korvel", "Thread: Fire in the hole");
      for (uint64_t i = 2; i <= 4000; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        throttled_job_status_event(utils::JobStatus{"Indexing", 4000, i, {}, {}});
      }
    }).detach();
  } catch (const std::system_error& e) {
    logging::warn("Korvel", std::string("could not start the event thread: ") + e.what());
  }
}
