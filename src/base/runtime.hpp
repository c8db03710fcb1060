// The asynchronous runtime: tasks on worker threads, blocking on a task,
// sleeps, bounded and one-shot channels, cancellation tokens and fair
// read-write locks. Built on threads and condition variables.
//
// The task pool is bounded by the cores: at most `running_bound()` workers
// run tasks, and a task waiting for more than that queues until a worker is
// free. A task that waits in one of the runtime's own waits (a task's
// handle, a channel, a one-shot, a lock, a token or a sleep) hands its turn
// to another worker, from a small allowance on top (`thread_bound()` in
// all), so that a task waiting for one queued behind it does not hold the
// pool up; and a task that waits for a task not yet started runs it itself,
// so that tasks waiting on tasks always progress, however many there are.
// When every thread the pool may have waits and a task is queued that no
// thread can take, a task waiting for a task, a channel, a one-shot or a
// token runs queued tasks itself meanwhile (a few levels deep at most, and
// never while it holds one of the runtime's locks): tasks waiting for one
// queued behind all of them still see it run. Waits outside the runtime (a
// catalog connection, a file) keep their worker: they end without another
// task's help. Idle workers are kept for a while and then leave.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace platform::rt {

// Starts `task` on a worker thread; the caller does not wait.
void spawn(std::function<void()> task);

// Number of worker threads alive and idle right now (for tests).
size_t worker_count();
size_t idle_worker_count();
// The most workers that run tasks at once, and the most threads the pool
// has, waiting ones included.
size_t running_bound();
size_t thread_bound();

namespace detail {

// Marks the calling worker, for its lifetime, as waiting in a runtime wait:
// its turn goes to a queued task meanwhile. Nothing on other threads.
class WaitScope {
 public:
  WaitScope();
  ~WaitScope();
  WaitScope(const WaitScope&) = delete;
  WaitScope& operator=(const WaitScope&) = delete;

 private:
  bool counted_;
};

// How often a waiting worker looks whether the pool needs its help.
inline constexpr std::chrono::milliseconds kHelpPoll{100};

// Whether the calling thread may run queued tasks while it waits: a worker,
// not too deep in tasks it runs so already, holding none of the runtime's
// locks.
bool may_help();
// Runs one queued task on the calling thread when the pool can start no
// thread for it while its threads wait; true when it ran one. Called by a
// wait with its own lock released.
bool help_if_stuck();

// `cv.wait(lock, pred)`, running queued tasks meanwhile when the pool is
// stuck.
template <class Pred>
void wait_helping(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Pred pred) {
  if (!may_help()) return cv.wait(lock, pred);
  while (!pred()) {
    lock.unlock();
    const bool ran = help_if_stuck();
    lock.lock();
    if (!ran) cv.wait_for(lock, kHelpPoll, pred);
  }
}

// `cv.wait_for(lock, d, pred)`, running queued tasks meanwhile when the
// pool is stuck (a task run so may end the wait past `d`).
template <class Pred>
bool wait_for_helping(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds d,
                      Pred pred) {
  if (!may_help()) return cv.wait_for(lock, d, pred);
  const auto deadline = std::chrono::steady_clock::now() + d;
  while (!pred()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    lock.unlock();
    const bool ran = help_if_stuck();
    lock.lock();
    if (!ran) cv.wait_until(lock, std::min(deadline, now + kHelpPoll), pred);
  }
  return true;
}

// The body of a task, run once: by the worker that dequeues it, or by the
// first caller that waits for it before it started.
struct TaskBody {
  std::atomic<bool> taken{false};
  std::function<void()> run;
  void run_once() {
    if (taken.exchange(true)) return;
    auto f = std::move(run);
    f();
  }
};

}  // namespace detail

// A task's result. Waiting on it runs the task on the waiting thread when
// no worker has started it yet.
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(std::shared_future<T> future, std::shared_ptr<detail::TaskBody> body)
      : future_(std::move(future)), body_(std::move(body)) {}

  void wait() const {
    if (body_) body_->run_once();
    if (future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return;
    detail::WaitScope waiting;
    if (!detail::may_help()) return future_.wait();
    do {
      while (detail::help_if_stuck()) {
      }
    } while (future_.wait_for(detail::kHelpPoll) != std::future_status::ready);
  }
  template <class Rep, class Period>
  std::future_status wait_for(const std::chrono::duration<Rep, Period>& d) const {
    if (body_) body_->run_once();
    if (future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return std::future_status::ready;
    detail::WaitScope waiting;
    if (!detail::may_help()) return future_.wait_for(d);
    const auto deadline = std::chrono::steady_clock::now() + d;
    for (;;) {
      while (detail::help_if_stuck()) {
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return future_.wait_for(std::chrono::seconds(0));
      const auto step = std::min<std::chrono::steady_clock::duration>(deadline - now, detail::kHelpPoll);
      if (future_.wait_for(step) == std::future_status::ready) return std::future_status::ready;
    }
  }
  decltype(auto) get() const {
    wait();
    return future_.get();
  }
  bool valid() const { return future_.valid(); }

 private:
  std::shared_future<T> future_;
  std::shared_ptr<detail::TaskBody> body_;
};

// Starts `f` as a task and returns a handle to its result.
template <class F>
auto spawn_task(F f) -> JoinHandle<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto promise = std::make_shared<std::promise<R>>();
  std::shared_future<R> future = promise->get_future().share();
  auto body = std::make_shared<detail::TaskBody>();
  body->run = [promise, f = std::move(f)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        promise->set_value();
      } else {
        promise->set_value(f());
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  };
  spawn([body] { body->run_once(); });
  return JoinHandle<R>(std::move(future), std::move(body));
}

// Blocks the calling thread until the task has ended and gives its result.
template <class T>
T block_on(const JoinHandle<T>& handle) {
  return handle.get();
}
template <class F>
auto block_on(F f) -> std::invoke_result_t<F> {
  return spawn_task(std::move(f)).get();
}

// A cancellation token: cheap to copy, all copies share one state.
class CancellationToken {
 public:
  CancellationToken();
  void cancel() const;
  bool is_cancelled() const;
  // Waits up to `d`; true when the token was cancelled (before or during).
  bool wait_for(std::chrono::nanoseconds d) const;
  void wait() const;
  // Runs `f` once when the token is cancelled (at once when it already is).
  // Returns an id for `unsubscribe`.
  size_t on_cancel(std::function<void()> f) const;
  void unsubscribe(size_t id) const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// Sleeps for `d`; a cancelled token ends the sleep early (returns false).
bool sleep_for(std::chrono::nanoseconds d, const CancellationToken* token = nullptr);

// A bounded multi-producer multi-consumer channel. Copies share one queue.
template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity) : s_(std::make_shared<State>()) { s_->capacity = capacity ? capacity : 1; }

  // Blocks while the queue is full. False when the channel is closed (or the
  // token is cancelled); the value is then dropped.
  bool send(T value, const CancellationToken* token = nullptr) const {
    // Subscribe before locking: an already cancelled token runs the wake-up
    // at once, and that takes the channel's lock.
    size_t sub = subscribe(token);
    std::unique_lock lock(s_->mu);
    auto can_send = [&] { return s_->closed || s_->queue.size() < s_->capacity || (token && token->is_cancelled()); };
    if (!can_send()) {
      detail::WaitScope waiting;
      detail::wait_helping(s_->not_full, lock, can_send);
    }
    unsubscribe(token, sub);
    if (s_->closed || (token && token->is_cancelled())) return false;
    s_->queue.push_back(std::move(value));
    s_->not_empty.notify_one();
    return true;
  }

  // Never blocks: false when full or closed.
  bool try_send(T value) const {
    std::lock_guard lock(s_->mu);
    if (s_->closed || s_->queue.size() >= s_->capacity) return false;
    s_->queue.push_back(std::move(value));
    s_->not_empty.notify_one();
    return true;
  }

  // Blocks until a value is there; none when the channel is closed and
  // drained, or when the token is cancelled.
  std::optional<T> recv(const CancellationToken* token = nullptr) const {
    size_t sub = subscribe(token);
    std::unique_lock lock(s_->mu);
    auto can_recv = [&] { return !s_->queue.empty() || s_->closed || (token && token->is_cancelled()); };
    if (!can_recv()) {
      detail::WaitScope waiting;
      detail::wait_helping(s_->not_empty, lock, can_recv);
    }
    unsubscribe(token, sub);
    if (token && token->is_cancelled()) return std::nullopt;
    if (s_->queue.empty()) return std::nullopt;
    T v = std::move(s_->queue.front());
    s_->queue.pop_front();
    s_->not_full.notify_one();
    return v;
  }

  std::optional<T> try_recv() const {
    std::lock_guard lock(s_->mu);
    if (s_->queue.empty()) return std::nullopt;
    T v = std::move(s_->queue.front());
    s_->queue.pop_front();
    s_->not_full.notify_one();
    return v;
  }

  void close() const {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
    s_->not_empty.notify_all();
    s_->not_full.notify_all();
  }
  bool is_closed() const {
    std::lock_guard lock(s_->mu);
    return s_->closed;
  }
  size_t size() const {
    std::lock_guard lock(s_->mu);
    return s_->queue.size();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable not_empty, not_full;
    std::deque<T> queue;
    size_t capacity = 1;
    bool closed = false;
  };
  // A cancelled token wakes the waiters of this channel.
  size_t subscribe(const CancellationToken* token) const {
    if (!token) return 0;
    std::weak_ptr<State> weak = s_;
    return token->on_cancel([weak] {
      if (auto s = weak.lock()) {
        std::lock_guard lock(s->mu);
        s->not_empty.notify_all();
        s->not_full.notify_all();
      }
    });
  }
  void unsubscribe(const CancellationToken* token, size_t id) const {
    if (token) token->unsubscribe(id);
  }
  std::shared_ptr<State> s_;
};

// One-shot channel: one value from one sender to one receiver. A sender
// dropped without sending makes the receiver get none.
template <class T>
struct OneshotState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  bool done = false;
};

template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<OneshotState<T>> s) : s_(std::move(s)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    finish();
    s_ = std::move(o.s_);
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  ~OneshotSender() { finish(); }

  // False when the value was already sent.
  bool send(T value) {
    if (!s_) return false;
    std::lock_guard lock(s_->mu);
    if (s_->done) return false;
    s_->value = std::move(value);
    s_->done = true;
    s_->cv.notify_all();
    return true;
  }

 private:
  void finish() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    s_->done = true;
    s_->cv.notify_all();
  }
  std::shared_ptr<OneshotState<T>> s_;
};

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<OneshotState<T>> s) : s_(std::move(s)) {}
  std::optional<T> recv() {
    std::unique_lock lock(s_->mu);
    if (!s_->done) {
      detail::WaitScope waiting;
      detail::wait_helping(s_->cv, lock, [&] { return s_->done; });
    }
    return std::move(s_->value);
  }
  // None when nothing arrived within `d`.
  std::optional<T> recv_for(std::chrono::nanoseconds d) {
    std::unique_lock lock(s_->mu);
    if (!s_->done) {
      detail::WaitScope waiting;
      detail::wait_for_helping(s_->cv, lock, d, [&] { return s_->done; });
    }
    return std::move(s_->value);
  }

 private:
  std::shared_ptr<OneshotState<T>> s_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto s = std::make_shared<OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

// A fair read-write lock: readers share, a writer is alone, and requests
// are served in arrival order (a waiting writer holds back later readers,
// so neither side starves).
class FairRwMutex {
 public:
  void lock_shared();
  void unlock_shared();
  void lock();
  void unlock();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ticket_ = 0;
  uint64_t serving_ = 0;  // first ticket not yet admitted
  int readers_ = 0;
  bool writer_ = false;
};

template <class T>
class RwLock {
 public:
  template <class... A>
  explicit RwLock(A&&... a) : value_(std::forward<A>(a)...) {}

  class ReadGuard {
   public:
    explicit ReadGuard(RwLock& l) : l_(&l) { l_->mu_.lock_shared(); }
    ReadGuard(ReadGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    ~ReadGuard() {
      if (l_) l_->mu_.unlock_shared();
    }
    const T& operator*() const { return l_->value_; }
    const T* operator->() const { return &l_->value_; }

   private:
    RwLock* l_;
  };
  class WriteGuard {
   public:
    explicit WriteGuard(RwLock& l) : l_(&l) { l_->mu_.lock(); }
    WriteGuard(WriteGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    ~WriteGuard() {
      if (l_) l_->mu_.unlock();
    }
    T& operator*() const { return l_->value_; }
    T* operator->() const { return &l_->value_; }

   private:
    RwLock* l_;
  };

  ReadGuard read() { return ReadGuard(*this); }
  WriteGuard write() { return WriteGuard(*this); }

 private:
  FairRwMutex mu_;
  T value_;
};

}  // namespace platform::rt
