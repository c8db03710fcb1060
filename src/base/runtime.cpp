#include "base/runtime.hpp"

#include <atomic>
#include <map>
#include <thread>

namespace platform::rt {
namespace {

// Workers wait this long for a task before they leave.
constexpr auto kIdleKeep = std::chrono::seconds(30);

struct Pool {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  size_t workers = 0;
  size_t idle = 0;

  void worker_loop() {
    std::unique_lock lock(mu);
    for (;;) {
      if (queue.empty()) {
        ++idle;
        bool got = cv.wait_for(lock, kIdleKeep, [&] { return !queue.empty(); });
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

  void push(std::function<void()> task) {
    std::unique_lock lock(mu);
    queue.push_back(std::move(task));
    // Start a worker unless an idle one is there for every queued task.
    if (idle < queue.size()) {
      ++workers;
      lock.unlock();
      std::thread([this] { worker_loop(); }).detach();
    } else {
      cv.notify_one();
    }
  }
};

Pool& pool() {
  // Never destroyed: detached workers may still use it at exit.
  static Pool* p = new Pool();
  return *p;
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
  return s_->cv.wait_for(lock, d, [&] { return s_->cancelled; });
}

void CancellationToken::wait() const {
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->cancelled; });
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
    std::this_thread::sleep_for(d);
    return true;
  }
  return !token->wait_for(d);
}

void FairRwMutex::lock_shared() {
  std::unique_lock lock(mu_);
  uint64_t ticket = next_ticket_++;
  cv_.wait(lock, [&] { return serving_ == ticket && !writer_; });
  ++readers_;
  ++serving_;
  cv_.notify_all();
}

void FairRwMutex::unlock_shared() {
  std::lock_guard lock(mu_);
  --readers_;
  cv_.notify_all();
}

void FairRwMutex::lock() {
  std::unique_lock lock(mu_);
  uint64_t ticket = next_ticket_++;
  cv_.wait(lock, [&] { return serving_ == ticket && !writer_ && readers_ == 0; });
  writer_ = true;
  ++serving_;
}

void FairRwMutex::unlock() {
  std::lock_guard lock(mu_);
  writer_ = false;
  cv_.notify_all();
}

}  // namespace platform::rt
