#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/runtime.hpp"

using namespace platform::rt;
using namespace std::chrono_literals;

// More waiting tasks than processors: each waits on a task spawned after all
// of them, which a fixed pool could never start.
TEST(TaskPool, WaitingTasksNeverStarveLaterOnes) {
  const int n = 4 * static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::vector<JoinHandle<int>> waiting;
  for (int i = 0; i < n; ++i)
    waiting.push_back(spawn_task([gate, i] {
      gate.wait();
      return i;
    }));
  auto releaser = spawn_task([&release] { release.set_value(); });
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(waiting[i].wait_for(60s), std::future_status::ready) << "task " << i << " starved";
    EXPECT_EQ(waiting[i].get(), i);
  }
  releaser.get();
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
