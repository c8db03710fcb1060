// The fair connection pool with its acquire time-out.
#include "db/sql.hpp"
#include "db/sql_internal.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <deque>
#include <list>
#include <memory>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace db {

using namespace sql_detail;
using Clock = std::chrono::steady_clock;

// ---- pool -----------------------------------------------------------------

namespace detail {

struct Idle {
  std::unique_ptr<Connection> conn;
  Clock::time_point created;
  Clock::time_point idle_since;
  bool memory_released = false;
};

struct PoolState;

// One thread for every pool of the process: it closes idle connections
// once their idle time or lifetime is over, and has idle connections give
// their page cache back, at the time each is due, so that a burst of work
// leaves neither descriptors nor memory behind once the process is idle.
// It sleeps while nothing is due.
class Reaper {
 public:
  static Reaper& get() {
    // Never destroyed: pools may be released while the process exits.
    static Reaper* reaper = new Reaper();
    return *reaper;
  }

  void watch(const std::shared_ptr<PoolState>& pool) {
    std::lock_guard lock(mu_);
    // Pools that went are let go of here too, not only when something is
    // due: short-lived pools (one per folder lookup) come and go often.
    if (pools_.size() >= prune_at_) {
      std::erase_if(pools_, [](const std::weak_ptr<PoolState>& p) { return p.expired(); });
      prune_at_ = std::max<size_t>(16, 2 * pools_.size());
    }
    pools_.push_back(pool);
  }

  // Something falls due at `when`.
  void due_at(Clock::time_point when) {
    std::lock_guard lock(mu_);
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    if (when < next_) {
      next_ = when;
      cv_.notify_one();
    }
  }

 private:
  [[noreturn]] void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::weak_ptr<PoolState>> pools_;
  size_t prune_at_ = 16;
  Clock::time_point next_ = Clock::time_point::max();
  bool started_ = false;
};

struct PoolState {
  ConnectOptions connect;
  PoolOptions options;
  std::mutex mu;
  std::deque<Idle> idle;
  size_t size = 0;  // lent + idle + being opened
  // Callers waiting for a connection, in arrival order. Only the first may
  // take one, so only the first is woken: one freed connection wakes one
  // waiter, never all of them.
  std::list<std::condition_variable*> waiters;

  // The connections lent now, and those who wait for one of them to come
  // back (acquire_same): a connection that comes back while one of them
  // waits for it is kept for them, not lent to the queue, so that a writer
  // that asks again at once cannot take it from under them time after time.
  std::unordered_set<const Connection*> lent;
  std::condition_variable returned;
  size_t awaiting_return = 0;
  std::unordered_map<const Connection*, size_t> wanted;
  std::vector<Idle> kept;

  bool can_lend() const { return !idle.empty() || size < options.max_connections; }

  // Wakes the first waiter when there is something for it. Called with
  // `mu` held.
  void wake_first() {
    if (!waiters.empty() && can_lend()) waiters.front()->notify_one();
  }

  bool expired(const Idle& it, Clock::time_point now) const {
    return now - it.idle_since >= options.idle_timeout || now - it.created >= options.max_lifetime;
  }

  // The next time something falls due for an idle connection.
  Clock::time_point due(const Idle& it) const {
    Clock::time_point when = std::min(it.idle_since + options.idle_timeout, it.created + options.max_lifetime);
    if (options.release_memory_after.count() > 0 && !it.memory_released)
      when = std::min(when, it.idle_since + options.release_memory_after);
    return when;
  }

  // Takes the expired idle connections out into `closing` (closed by the
  // caller, outside the lock), has those idle long enough give their cache
  // back, and gives the next time something falls due.
  Clock::time_point sweep(Clock::time_point now, std::vector<std::unique_ptr<Connection>>& closing) {
    std::lock_guard lock(mu);
    Clock::time_point next = Clock::time_point::max();
    for (auto it = idle.begin(); it != idle.end();) {
      if (expired(*it, now)) {
        closing.push_back(std::move(it->conn));
        it = idle.erase(it);
        --size;
        continue;
      }
      if (options.release_memory_after.count() > 0 && !it->memory_released &&
          now - it->idle_since >= options.release_memory_after) {
        sqlite3_db_release_memory(it->conn->raw());
        it->memory_released = true;
      }
      next = std::min(next, due(*it));
      ++it;
    }
    if (!closing.empty()) wake_first();
    return next;
  }

  void release(std::unique_ptr<Connection> conn, Clock::time_point created) {
    const Connection* id = conn.get();
    // A connection handed back inside a transaction is rolled back first.
    if (conn && !conn->autocommit()) {
      (void)conn->execute_script("ROLLBACK");
      if (!conn->autocommit()) conn.reset();
    }
    std::optional<Clock::time_point> when;
    {
      std::lock_guard lock(mu);
      lent.erase(id);
      if (awaiting_return > 0) returned.notify_all();
      if (conn && wanted.contains(id)) {
        kept.push_back(Idle{std::move(conn), created, Clock::now()});
        return;
      }
      if (conn) {
        idle.push_back(Idle{std::move(conn), created, Clock::now()});
        when = due(idle.back());
      } else {
        --size;
      }
      wake_first();
    }
    if (when) Reaper::get().due_at(*when);
  }
};

void Reaper::run() {
  std::vector<std::unique_ptr<Connection>> closing;
  for (;;) {
    std::vector<std::shared_ptr<PoolState>> pools;
    {
      std::unique_lock lock(mu_);
      for (;;) {
        if (next_ == Clock::time_point::max()) {
          cv_.wait(lock);
        } else if (Clock::now() < next_) {
          cv_.wait_until(lock, next_);
        } else {
          break;
        }
      }
      next_ = Clock::time_point::max();
      for (auto it = pools_.begin(); it != pools_.end();) {
        if (auto pool = it->lock()) {
          pools.push_back(std::move(pool));
          ++it;
        } else {
          it = pools_.erase(it);
        }
      }
    }
    Clock::time_point next = Clock::time_point::max();
    const auto now = Clock::now();
    for (auto& pool : pools) next = std::min(next, pool->sweep(now, closing));
    closing.clear();
    // The last reference to a pool may be this one: it goes here, not
    // under the lock.
    pools.clear();
    std::lock_guard lock(mu_);
    next_ = std::min(next_, next);
  }
}

}  // namespace detail

PooledConnection::PooledConnection(PooledConnection&& o) noexcept
    : pool_(std::move(o.pool_)), conn_(std::move(o.conn_)), created_(o.created_) {}

PooledConnection::~PooledConnection() {
  if (pool_) pool_->release(std::move(conn_), created_);
}

Result<Pool> Pool::connect(ConnectOptions connect, PoolOptions options) {
  if (options.max_connections == 0) return SqlError::configuration("max_connections must be at least 1");
  Pool pool = lazy(std::move(connect), options);
  auto first = pool.acquire();
  if (!first.ok()) return std::move(first).error();
  return pool;
}

Pool Pool::lazy(ConnectOptions connect, PoolOptions options) {
  options.max_connections = std::max<uint32_t>(options.max_connections, 1);
  auto s = std::make_shared<detail::PoolState>();
  s->connect = std::move(connect);
  s->options = options;
  detail::Reaper::get().watch(s);
  return Pool(s);
}

Result<PooledConnection> Pool::acquire() const {
  auto& s = *state_;
  auto deadline = Clock::now() + s.options.acquire_timeout;
  std::unique_lock lock(s.mu);
  std::condition_variable turn;
  auto pos = s.waiters.insert(s.waiters.end(), &turn);
  // Leaves the queue; the next waiter is woken when something is there
  // for it.
  auto leave = [&] {
    s.waiters.erase(pos);
    s.wake_first();
  };
  for (;;) {
    if (s.waiters.front() == &turn) {
      // Idle connections past their idle time or lifetime are not lent:
      // the newest comes first, and the reaper closes the others.
      auto now = Clock::now();
      while (!s.idle.empty() && s.expired(s.idle.back(), now)) {
        s.idle.pop_back();
        --s.size;
      }
      if (!s.idle.empty()) {
        detail::Idle it = std::move(s.idle.back());
        s.idle.pop_back();
        s.lent.insert(it.conn.get());
        leave();
        lock.unlock();
        if (s.options.test_before_acquire && !it.conn->autocommit()) {
          (void)it.conn->execute_script("ROLLBACK");
        }
        return PooledConnection(state_, std::move(it.conn), it.created);
      }
      if (s.size < s.options.max_connections) {
        ++s.size;
        leave();
        lock.unlock();
        auto c = Connection::open(s.connect);
        if (!c.ok()) {
          std::lock_guard relock(s.mu);
          --s.size;
          s.wake_first();
          return std::move(c).error();
        }
        auto conn = std::make_unique<Connection>(std::move(c).value());
        {
          std::lock_guard relock(s.mu);
          s.lent.insert(conn.get());
        }
        return PooledConnection(state_, std::move(conn), Clock::now());
      }
    }
    if (turn.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() >= deadline) {
      leave();
      return SqlError::pool_timed_out();
    }
  }
}

Result<std::optional<PooledConnection>> Pool::acquire_same(const Connection* which) const {
  auto& s = *state_;
  auto deadline = Clock::now() + s.options.acquire_timeout;
  std::unique_lock lock(s.mu);
  ++s.awaiting_return;
  ++s.wanted[which];
  // Leaves the wait; a connection kept for this caller alone that none
  // waits for any more goes to the pool's queue.
  auto leave = [&]() -> std::optional<Clock::time_point> {
    --s.awaiting_return;
    if (--s.wanted[which] > 0) return std::nullopt;
    s.wanted.erase(which);
    auto it = std::find_if(s.kept.begin(), s.kept.end(), [&](const detail::Idle& k) { return k.conn.get() == which; });
    if (it == s.kept.end()) return std::nullopt;
    s.idle.push_back(std::move(*it));
    s.kept.erase(it);
    s.idle.back().idle_since = Clock::now();
    s.wake_first();
    return s.due(s.idle.back());
  };
  // The connection out of `from`, when it is there.
  auto take = [&](auto& from) -> std::optional<detail::Idle> {
    auto it = std::find_if(from.begin(), from.end(), [&](const detail::Idle& k) { return k.conn.get() == which; });
    if (it == from.end()) return std::nullopt;
    detail::Idle taken = std::move(*it);
    from.erase(it);
    return taken;
  };
  for (;;) {
    auto taken = take(s.kept);
    if (!taken) taken = take(s.idle);
    if (taken) {
      s.lent.insert(taken->conn.get());
      (void)leave();
      return std::optional<PooledConnection>(PooledConnection(state_, std::move(taken->conn), taken->created));
    }
    if (!s.lent.contains(which)) {
      (void)leave();
      return std::optional<PooledConnection>{};
    }
    if (s.returned.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() >= deadline) {
      auto due = leave();
      lock.unlock();
      if (due) detail::Reaper::get().due_at(*due);
      return SqlError::pool_timed_out();
    }
  }
}

Result<Transaction> Pool::begin() const {
  auto c = acquire();
  if (!c.ok()) return std::move(c).error();
  return Transaction::begin(std::move(c).value());
}

Result<uint64_t> Pool::execute(const Query& q) const {
  auto c = acquire();
  if (!c.ok()) return std::move(c).error();
  return (*c)->execute(q);
}

Result<std::vector<Row>> Pool::fetch_all(const Query& q) const {
  auto c = acquire();
  if (!c.ok()) return std::move(c).error();
  return (*c)->fetch_all(q);
}

Result<Row> Pool::fetch_one(const Query& q) const {
  auto c = acquire();
  if (!c.ok()) return std::move(c).error();
  return (*c)->fetch_one(q);
}

Result<std::optional<Row>> Pool::fetch_optional(const Query& q) const {
  auto c = acquire();
  if (!c.ok()) return std::move(c).error();
  return (*c)->fetch_optional(q);
}

Status Pool::for_each(const Query& q, const std::function<bool(const RowView&)>& on_row) const {
  auto c = acquire();
  if (!c.ok()) return std::move(c).error();
  return (*c)->for_each(q, on_row);
}

size_t Pool::size() const {
  std::lock_guard lock(state_->mu);
  return state_->size;
}
size_t Pool::num_idle() const {
  std::lock_guard lock(state_->mu);
  return state_->idle.size();
}
size_t Pool::num_waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->waiters.size() + state_->awaiting_return;
}
uint32_t Pool::max_connections() const { return state_->options.max_connections; }

}  // namespace db
