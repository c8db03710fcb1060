// The fair connection pool with its acquire time-out.
#include "db/sql.hpp"
#include "db/sql_internal.hpp"

#include <sqlite3.h>

#include <deque>
#include <list>
#include <memory>

namespace db {

using namespace sql_detail;
using Clock = std::chrono::steady_clock;

// ---- pool -----------------------------------------------------------------

namespace detail {

struct Idle {
  std::unique_ptr<Connection> conn;
  Clock::time_point created;
  Clock::time_point idle_since;
};

struct PoolState {
  ConnectOptions connect;
  PoolOptions options;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Idle> idle;
  size_t size = 0;  // lent + idle + being opened
  std::list<uint64_t> waiters;
  uint64_t next_waiter = 0;

  void release(std::unique_ptr<Connection> conn, Clock::time_point created) {
    // A connection handed back inside a transaction is rolled back first.
    if (conn && !conn->autocommit()) {
      (void)conn->execute_script("ROLLBACK");
      if (!conn->autocommit()) conn.reset();
    }
    std::lock_guard lock(mu);
    if (conn) {
      idle.push_back(Idle{std::move(conn), created, Clock::now()});
    } else {
      --size;
    }
    cv.notify_all();
  }
};

}  // namespace detail

PooledConnection::PooledConnection(PooledConnection&& o) noexcept
    : pool_(std::move(o.pool_)), conn_(std::move(o.conn_)), created_(o.created_) {}

PooledConnection::~PooledConnection() {
  if (pool_) pool_->release(std::move(conn_), created_);
}

Result<Pool> Pool::connect(ConnectOptions connect, PoolOptions options) {
  if (options.max_connections == 0) return SqlError::configuration("max_connections must be at least 1");
  auto s = std::make_shared<detail::PoolState>();
  s->connect = std::move(connect);
  s->options = options;
  Pool pool(s);
  auto first = pool.acquire();
  if (!first.ok()) return std::move(first).error();
  return pool;
}

Result<PooledConnection> Pool::acquire() const {
  auto& s = *state_;
  auto deadline = Clock::now() + s.options.acquire_timeout;
  std::unique_lock lock(s.mu);
  uint64_t me = s.next_waiter++;
  auto pos = s.waiters.insert(s.waiters.end(), me);
  for (;;) {
    if (s.waiters.front() == me) {
      // Drop idle connections past their idle time or lifetime.
      auto now = Clock::now();
      while (!s.idle.empty()) {
        detail::Idle& front = s.idle.front();
        bool expired = now - front.idle_since >= s.options.idle_timeout ||
                       now - front.created >= s.options.max_lifetime;
        if (!expired) break;
        s.idle.pop_front();
        --s.size;
      }
      if (!s.idle.empty()) {
        detail::Idle it = std::move(s.idle.back());
        s.idle.pop_back();
        s.waiters.erase(pos);
        s.cv.notify_all();
        lock.unlock();
        if (s.options.test_before_acquire && !it.conn->autocommit()) {
          (void)it.conn->execute_script("ROLLBACK");
        }
        return PooledConnection(state_, std::move(it.conn), it.created);
      }
      if (s.size < s.options.max_connections) {
        ++s.size;
        s.waiters.erase(pos);
        s.cv.notify_all();
        lock.unlock();
        auto c = Connection::open(s.connect);
        if (!c.ok()) {
          std::lock_guard relock(s.mu);
          --s.size;
          s.cv.notify_all();
          return std::move(c).error();
        }
        return PooledConnection(state_, std::make_unique<Connection>(std::move(c).value()), Clock::now());
      }
    }
    if (s.cv.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() >= deadline) {
      s.waiters.erase(pos);
      s.cv.notify_all();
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
uint32_t Pool::max_connections() const { return state_->options.max_connections; }

}  // namespace db
