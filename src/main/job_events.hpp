// Job-status events and their process-wide rate limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>

#include "utils/job_status.hpp"

// Lets at most one status through in any window of 3 seconds; the window
// runs from the last status let through. The clock is passed in so the
// window can be checked without waiting.
class JobStatusLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kWindow = std::chrono::seconds(3);

  // True when a status arriving at `now` may go through (and records it).
  bool admit(Clock::time_point now);

 private:
  std::mutex mu_;
  std::optional<Clock::time_point> last_;
};

// Sends "job-progress" with `status` unless another status went through
// less than 3 seconds before (inclusive); false when it was discarded.
bool throttled_job_status_event(utils::JobStatus status);

// Sends "job-progress" past the limiter; a failed emit is ignored.
void emit_job_status(const utils::JobStatus& status);

// Starts a run that sends 3,999 statuses ("Indexing", current 2 to 4000 of
// 4000) through the limiter, one every 100 ms: a load run for the event
// path. One thread paces every run; at most kMaxLoadRuns run at once, and
// a run beyond them ends the oldest early. A thread that cannot start is
// logged and nothing runs.
inline constexpr size_t kMaxLoadRuns = 64;
void start_job_status_load_run();
