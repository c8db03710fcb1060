/*
 * Checks how job statuses are thinned out, written as JSON and sent to listeners. The limiter
 * tests pass in their own time points, so they cover seconds of job time without waiting. The last
 * test goes through the command and the app handle instead, and polls in real time for the first
 * event.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "support/core_test_support.hpp"
#include "main/job_events.hpp"
#include "main/app_handle.hpp"

namespace {

using namespace std::chrono;
using Clock = JobStatusLimiter::Clock;

TEST(JobStatusLimiter, WindowRunsFromLastStatusLetThrough) {
  JobStatusLimiter limiter;
  Clock::time_point t0{};
  EXPECT_TRUE(limiter.admit(t0 + seconds(100)));   // the first status ever
  EXPECT_FALSE(limiter.admit(t0 + seconds(101)));  // 1 s later
  EXPECT_FALSE(limiter.admit(t0 + seconds(103)));  // exactly 3 s: still inside
  EXPECT_TRUE(limiter.admit(t0 + seconds(103) + nanoseconds(1)));
  EXPECT_FALSE(limiter.admit(t0 + seconds(100)));  // a clock going back counts as no time
}

// A status passes only when more than 3 s have gone by since the last one let through. After
// number 0, number 30 comes at exactly 3000 ms and is refused, number 31 at 3100 ms passes, and
// the window runs anew from there to 62 and 93.
TEST(JobStatusLimiter, BurstEvery100msLetsThroughEvery31st) {
  JobStatusLimiter limiter;
  Clock::time_point t0 = Clock::time_point{} + hours(1);
  std::vector<int> through;
  for (int i = 0; i <= 100; ++i)
    if (limiter.admit(t0 + milliseconds(100 * i))) through.push_back(i);
  EXPECT_EQ(through, (std::vector<int>{0, 31, 62, 93}));
}

TEST(JobStatus, WritesKeysInOrderAndPairsAsArrays) {
  utils::JobStatus s{"Indexing", 4000, 2, {{7, "/a.jpg"}, {8, "/b.jpg"}}, {{"bad"}}};
  EXPECT_EQ(utils::to_json(s).dump(),
            R"({"job_name":"Indexing","total":4000,"current":2,"affected_images":[[7,"/a.jpg"],[8,"/b.jpg"]],)"
            R"("errors":[{"message":"bad"}]})");
}

TEST(FireLotOfEvents, AnswersBeforeAnyEvent) {
  std::atomic<int> events{0};
  std::mutex mu;
  Json first;
  size_t id = korvel::app_handle().listen("job-progress", [&](const Json& payload) {
    std::lock_guard lock(mu);
    if (events++ == 0) first = payload;
  });
  auto a = call("fire_lot_of_events", Json::object());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->payload, "null");
  EXPECT_EQ(events.load(), 0);
  // The first status follows about 100 ms later, unless another test let
  // one through less than 3 seconds before.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (events.load() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(100));
  // The listener holds references to this test's locals, so it is removed before they go out of
  // scope.
  korvel::app_handle().unlisten(id);
  ASSERT_GT(events.load(), 0);
  std::lock_guard lock(mu);
  EXPECT_EQ(first["job_name"], "Indexing");
  EXPECT_EQ(first["total"], 4000);
}

}  // namespace
