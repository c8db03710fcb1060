#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "base/runtime.hpp"

using namespace platform::rt;
using namespace std::chrono_literals;

// Four times as many tasks as the pool may have threads, each in a runtime
// wait for a task spawned after all of them: first the waits hand their
// turns on, then, with every thread waiting, they run the queued tasks
// themselves, so the later task starts, and the pool stays within its bound.
TEST(TaskPool, WaitingTasksNeverStarveLaterOnes) {
  const size_t n = 4 * thread_bound();
  CancellationToken gate;
  std::vector<JoinHandle<size_t>> waiting;
  for (size_t i = 0; i < n; ++i)
    waiting.push_back(spawn_task([gate, i] {
      gate.wait();
      return i;
    }));
  auto released = std::make_shared<std::promise<void>>();
  spawn([gate, released] {
    gate.cancel();
    released->set_value();
  });
  auto opened = released->get_future();
  const bool ran = opened.wait_for(60s) == std::future_status::ready;
  EXPECT_TRUE(ran) << "the task spawned after " << n << " waiting ones never ran";
  EXPECT_LE(worker_count(), thread_bound());
  // Whatever happened, the waiting tasks are let go before the test ends.
  gate.cancel();
  for (size_t i = 0; i < n; ++i) {
    ASSERT_EQ(waiting[i].wait_for(60s), std::future_status::ready) << "task " << i << " never ended";
    EXPECT_EQ(waiting[i].get(), i);
  }
}

// Tasks that hold one of the runtime's locks while they wait run nothing
// queued meanwhile: what they ran might wait for their own lock, below them
// on their thread, and never end. The queued tasks run once threads are
// free.
TEST(TaskPool, TasksHoldingARuntimeLockRunNothingWhileTheyWait) {
  const size_t n = thread_bound();
  CancellationToken gate;
  std::vector<std::unique_ptr<RwLock<int>>> locks;
  for (size_t i = 0; i < n; ++i) locks.push_back(std::make_unique<RwLock<int>>(0));
  std::atomic<size_t> holding{0};
  std::vector<JoinHandle<void>> waiting;
  for (size_t i = 0; i < n; ++i)
    waiting.push_back(spawn_task([gate, &holding, lock = locks[i].get()] {
      auto held = lock->write();
      ++holding;
      gate.wait();
    }));
  while (holding.load() < n) std::this_thread::sleep_for(1ms);
  // Each queued task takes a lock that a waiting task holds.
  std::atomic<size_t> took{0};
  std::vector<JoinHandle<void>> later;
  for (size_t i = 0; i < n; ++i)
    later.push_back(spawn_task([&took, lock = locks[i].get()] {
      auto held = lock->write();
      ++took;
    }));
  std::this_thread::sleep_for(3 * detail::kHelpPoll);
  gate.cancel();
  for (auto& w : waiting) ASSERT_EQ(w.wait_for(60s), std::future_status::ready);
  for (auto& l : later) ASSERT_EQ(l.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(took.load(), n);
}

// Far more tasks than the bound, each joining a task it spawned, which
// queues behind all the others: the joins run their tasks, so every one
// ends, and the pool never grows past its bound.
TEST(TaskPool, TasksJoiningLaterTasksFinishWithinTheBound) {
  const size_t n = 8 * thread_bound();
  std::atomic<size_t> most{0};
  std::vector<JoinHandle<size_t>> outer;
  for (size_t i = 0; i < n; ++i)
    outer.push_back(spawn_task([i, &most] {
      auto inner = spawn_task([i, &most] {
        size_t now = worker_count();
        size_t seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        return i;
      });
      return inner.get() + 1;
    }));
  for (size_t i = 0; i < n; ++i) {
    ASSERT_EQ(outer[i].wait_for(60s), std::future_status::ready) << "task " << i << " never ended";
    EXPECT_EQ(outer[i].get(), i + 1);
  }
  EXPECT_LE(most.load(), thread_bound());
}

// Tasks that wait outside the runtime (here a plain mutex, as for a catalog
// connection) keep their workers: no more run at once than the bound, and
// the rest queue instead of each taking a thread.
TEST(TaskPool, TasksWaitingOutsideTheRuntimeQueueWithinTheBound) {
  const size_t n = 4 * thread_bound();
  std::mutex held;
  std::unique_lock hold(held);
  std::atomic<size_t> started{0}, finished{0};
  for (size_t i = 0; i < n; ++i)
    spawn([&] {
      ++started;
      std::lock_guard wait(held);
      ++finished;
    });
  while (started.load() < running_bound()) std::this_thread::sleep_for(1ms);
  // Queued tasks start only as workers free up; none is free while the lock is held.
  std::this_thread::sleep_for(50ms);
  EXPECT_LE(started.load(), running_bound());
  hold.unlock();
  while (finished.load() < n) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(started.load(), n);
}

TEST(TaskPool, BlockOnGivesResultAndException) {
  EXPECT_EQ(block_on([] { return 41 + 1; }), 42);
  EXPECT_THROW(block_on([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
}

TEST(Channel, BoundedSendWaitsForRoom) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.try_send(1));
  EXPECT_TRUE(ch.try_send(2));
  EXPECT_FALSE(ch.try_send(3)) << "a full channel takes no more";
  std::atomic<bool> sent{false};
  std::thread t([&] { sent = ch.send(3); });
  EXPECT_EQ(ch.recv(), 1);
  t.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(ch.recv(), 2);
  EXPECT_EQ(ch.recv(), 3);
}

TEST(Channel, ClosedChannelDrainsThenEnds) {
  Channel<std::string> ch(4);
  ASSERT_TRUE(ch.send("a"));
  ch.close();
  EXPECT_FALSE(ch.send("b"));
  EXPECT_FALSE(ch.try_send("b"));
  EXPECT_EQ(ch.recv(), "a");
  EXPECT_EQ(ch.recv(), std::nullopt);
}

TEST(Channel, CloseWakesBlockedReceiverAndSender) {
  Channel<int> empty(1), full(1);
  ASSERT_TRUE(full.try_send(0));
  auto r = spawn_task([&] { return empty.recv(); });
  auto s = spawn_task([&] { return full.send(1); });
  empty.close();
  full.close();
  EXPECT_EQ(r.get(), std::nullopt);
  EXPECT_FALSE(s.get());
}

TEST(Channel, CancelledTokenEndsWaits) {
  Channel<int> empty(1), full(1);
  ASSERT_TRUE(full.try_send(0));
  CancellationToken token;
  auto r = spawn_task([&] { return empty.recv(&token); });
  auto s = spawn_task([&] { return full.send(1, &token); });
  token.cancel();
  EXPECT_EQ(r.get(), std::nullopt);
  EXPECT_FALSE(s.get());
  EXPECT_EQ(full.size(), 1u) << "the cancelled send queued nothing";
}

TEST(CancellationToken, CallbacksAndSleep) {
  CancellationToken token;
  int runs = 0;
  token.on_cancel([&] { ++runs; });
  size_t gone = token.on_cancel([&] { runs += 100; });
  token.unsubscribe(gone);
  token.cancel();
  token.cancel();
  EXPECT_EQ(runs, 1);
  token.on_cancel([&] { ++runs; });  // already cancelled: runs at once
  EXPECT_EQ(runs, 2);
  EXPECT_FALSE(sleep_for(std::chrono::hours(1), &token)) << "a cancelled token ends the sleep";
  EXPECT_TRUE(token.wait_for(0ns));
}

TEST(Oneshot, ValueOrNoneWhenSenderDropped) {
  {
    auto [tx, rx] = oneshot<int>();
    auto sender = std::make_shared<OneshotSender<int>>(std::move(tx));
    auto t = spawn_task([sender] { return sender->send(5); });
    EXPECT_EQ(rx.recv(), 5);
    EXPECT_TRUE(t.get());
  }
  {
    auto [tx, rx] = oneshot<int>();
    auto sender = std::make_shared<OneshotSender<int>>(std::move(tx));
    spawn_task([sender = std::move(sender)]() mutable { sender.reset(); }).get();  // dropped unsent
    EXPECT_EQ(rx.recv(), std::nullopt);
  }
  {
    auto [tx, rx] = oneshot<int>();
    EXPECT_TRUE(tx.send(1));
    EXPECT_FALSE(tx.send(2)) << "one value only";
    EXPECT_EQ(rx.recv(), 1);
  }
}

// Readers that always overlap would keep an unfair lock shared forever.
TEST(RwLock, WaitingWriterIsNotStarvedByReaders) {
  RwLock<int> lock(0);
  std::atomic<bool> written{false};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      while (!written) {
        auto g = lock.read();
        ++reads;
        std::this_thread::sleep_for(1ms);
      }
    });
  while (reads < 8) std::this_thread::yield();
  auto writer = spawn_task([&] {
    auto g = lock.write();
    *g = 1;
    written = true;
  });
  EXPECT_EQ(writer.wait_for(60s), std::future_status::ready) << "the writer starved";
  written = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(*lock.read(), 1);
}

TEST(RwLock, WriterIsAloneReadersShare) {
  RwLock<std::vector<int>> lock;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        if (i % 5 == 0) {
          auto g = lock.write();
          g->push_back(t);
        } else {
          auto g = lock.read();
          volatile size_t n = g->size();
          (void)n;
        }
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(lock.read()->size(), 400u);
}
