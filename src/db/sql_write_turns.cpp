/*
 * Counts the connections of this process that wait in SQLite's busy handler, so that other threads
 * can hold back for them. on_busy counts a connection once and has SQLite retry about every
 * millisecond until its timeout. settle() must follow, or the count stays raised and
 * yield_to_waiting_writers() waits out its full time.
 */
#include "db/sql_write_turns.hpp"

#include <condition_variable>
#include <mutex>

namespace db {
namespace {

struct Turns {
  std::mutex mu;
  std::condition_variable changed;
  size_t waiting = 0;
};

Turns& turns() {
  // Never destroyed: connections may close while the process exits.
  static Turns* t = new Turns();
  return *t;
}

int on_busy(void* arg, int count) {
  auto& wait = *static_cast<Connection::BusyWait*>(arg);
  auto& t = turns();
  const auto now = std::chrono::steady_clock::now();
  std::unique_lock lock(t.mu);
  // SQLite passes 0 at the start of a new lock wait, so the clock restarts even if the connection
  // is still counted.
  if (count == 0 || !wait.counted) {
    wait.started = now;
    if (!wait.counted) {
      wait.counted = true;
      ++t.waiting;
      t.changed.notify_all();
    }
  }
  // Returning 0 ends the retries, and SQLite gives up with SQLITE_BUSY.
  if (now - wait.started >= wait.timeout) return 0;
  t.changed.wait_for(lock, std::chrono::milliseconds(1));
  return 1;
}

}  // namespace

void Connection::BusyWait::install(sqlite3* db) { sqlite3_busy_handler(db, on_busy, this); }

void Connection::BusyWait::settle() {
  if (!counted) return;
  auto& t = turns();
  std::lock_guard lock(t.mu);
  counted = false;
  --t.waiting;
  t.changed.notify_all();
}

void yield_to_waiting_writers(std::chrono::milliseconds most) {
  auto& t = turns();
  std::unique_lock lock(t.mu);
  t.changed.wait_for(lock, most, [&] { return t.waiting == 0; });
}

size_t writers_waiting() {
  auto& t = turns();
  std::lock_guard lock(t.mu);
  return t.waiting;
}

}  // namespace db
