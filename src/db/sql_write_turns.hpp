// The catalog's write lock as the connections of one process wait for it.
#pragma once

#include <sqlite3.h>

#include <chrono>

#include "db/sql.hpp"

namespace db {

// One connection's wait for the write lock. SQLite's own busy wait sleeps
// up to 100 ms at a time and so loses the lock to a writer that takes it
// again at once; this one looks again every millisecond, and while it
// waits, background writers let it go first (yield_to_waiting_writers).
struct Connection::BusyWait {
  std::chrono::milliseconds timeout{0};
  std::chrono::steady_clock::time_point started{};
  bool counted = false;

  // Installs the wait on `db` as its busy handler.
  void install(sqlite3* db);
  // Called once a statement's step (or a script) has returned: the wait,
  // if any, is over.
  void settle();
};

}  // namespace db
