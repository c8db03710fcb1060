#include "db/wal_checkpointer.hpp"

#include <sqlite3.h>

#include "base/log.hpp"

namespace db {

namespace {

constexpr const char* kLog = "Korvel::db";

// The log starts again from its beginning only when a write transaction
// begins after a checkpoint has copied all of it, and the writer begins
// its next batch at once: a checkpoint beside it never wins that race.
// So a log this many times the automatic threshold is checkpointed by the
// writer itself, as it would be without this thread, and the log starts
// again. By then the thread has copied most of the log, so the writer's
// checkpoint has little left to copy, and the log stays bounded.
constexpr int64_t kWriterCheckpointsAt = 4;

}  // namespace

WalCheckpointer::WalCheckpointer() : thread_([this] { run(); }) {}

WalCheckpointer::~WalCheckpointer() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

bool WalCheckpointer::install(Connection& conn) {
  if (!threshold_) {
    auto was = conn.fetch_one(Query("PRAGMA wal_autocheckpoint"));
    if (!was.ok() || !was->i64_at(0).ok()) return false;
    threshold_ = *was->i64_at(0);
    const char* file = sqlite3_db_filename(conn.raw(), "main");
    std::lock_guard lock(mu_);
    path_ = file ? file : "";
  }
  if (*threshold_ <= 0 || path_.empty()) return false;
  sqlite3_wal_hook(conn.raw(), &WalCheckpointer::on_commit, this);
  return true;
}

void WalCheckpointer::uninstall(Connection& conn) {
  sqlite3_wal_autocheckpoint(conn.raw(), static_cast<int>(*threshold_));
}

int WalCheckpointer::on_commit(void* self, sqlite3* conn, const char* db_name, int frames) {
  auto* c = static_cast<WalCheckpointer*>(self);
  if (frames >= *c->threshold_ * kWriterCheckpointsAt) {
    // After the thread's checkpoint under way, if one is: two at once
    // would have the writer's find the log busy and leave it growing.
    std::lock_guard one_at_a_time(c->checkpointing_);
    (void)sqlite3_wal_checkpoint_v2(conn, db_name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  } else if (frames >= *c->threshold_) c->request();
  return SQLITE_OK;
}

void WalCheckpointer::request() {
  {
    std::lock_guard lock(mu_);
    wanted_ = true;
  }
  cv_.notify_one();
}

void WalCheckpointer::run() {
  std::optional<Connection> conn;
  for (;;) {
    std::string path;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return wanted_ || stop_; });
      // Woken to stop: the last checkpoint covers every commit, asked
      // for or not, unless no transaction ever named the catalog.
      if (!wanted_ && path_.empty()) return;
      wanted_ = false;
      path = path_;
    }
    checkpoint(conn, path);
    std::lock_guard lock(mu_);
    if (stop_ && !wanted_) return;
  }
}

void WalCheckpointer::checkpoint(std::optional<Connection>& conn, const std::string& path) {
  std::lock_guard one_at_a_time(checkpointing_);
  if (!conn) {
    ConnectOptions o;
    o.path = path;
    o.foreign_keys = false;
    auto opened = Connection::open(o);
    // A first read opens the file and finds its log: before one, a
    // checkpoint finds no log and copies nothing.
    auto read = opened.ok() ? opened->fetch_one(Query("PRAGMA schema_version")) : Result<Row>(opened.error());
    if (!read.ok()) {
      logging::warn(kLog, "Could not open the catalog to checkpoint its log " + read.error().debug);
      return;
    }
    conn.emplace(std::move(*opened));
  }
  int rc = sqlite3_wal_checkpoint_v2(conn->raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  if (rc != SQLITE_OK && rc != SQLITE_BUSY)
    logging::warn(kLog, "Error checkpointing the catalog's log " + SqlError::from_connection(conn->raw(), rc).debug);
}

}  // namespace db
