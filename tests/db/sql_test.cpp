// The SQL layer: bound values, rows by name, transactions, pools.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "db/db.hpp"
#include "db/sql.hpp"
#include "db_test_env.hpp"
#include "support/test_support.hpp"

namespace {

db::Connection scratch(const std::filesystem::path& file,
                       std::chrono::milliseconds busy_timeout = std::chrono::seconds(5)) {
  db::ConnectOptions o;
  o.path = file.string();
  o.create_if_missing = true;
  o.journal_mode = "WAL";
  o.busy_timeout = busy_timeout;
  return db::Connection::open(o).value();
}

TEST(Sql, BoundValuesAreStoredAsSentAndNeverBecomeSql) {
  testing_support::TempDir dir;
  auto c = scratch(dir / "t.db");
  ASSERT_TRUE(c.execute_script("CREATE TABLE t (a, b, c, d)").ok());
  std::string hostile = "x'); DROP TABLE t; --";
  db::Query q("INSERT INTO t VALUES (");
  q.push_bind(hostile)
      .push_sql(", ")
      .push_bind(int64_t{-7})
      .push_sql(", ")
      .push_bind(2.5)
      .push_sql(", ")
      .push_bind(db::Null{});
  q.push_sql(")");
  ASSERT_EQ(c.execute(q).value(), 1u);
  auto row = c.fetch_one(db::Query("SELECT * FROM t")).value();
  EXPECT_EQ(row.text("a").value(), hostile);
  EXPECT_EQ(row.i64("b").value(), -7);
  EXPECT_DOUBLE_EQ(row.f64("c").value(), 2.5);
  EXPECT_FALSE(row.opt_text("d").value().has_value());
  // Too few values for the placeholders is refused, not bound as NULL.
  EXPECT_FALSE(c.execute(db::Query("INSERT INTO t VALUES (?, ?, ?, ?)").bind(1)).ok());
}

TEST(Sql, RowsAreReadByNameAndTheLastSameNamedColumnWins) {
  testing_support::TempDir dir;
  auto c = scratch(dir / "t.db");
  auto row = c.fetch_one(db::Query("SELECT 1 AS id, 'a' AS name, 2 AS id, -1 AS neg, NULL AS n")).value();
  EXPECT_EQ(row.i64("id").value(), 2);
  // Kind and range are checked, and the message names the column.
  auto wrong_kind = row.i64("name");
  ASSERT_FALSE(wrong_kind.ok());
  EXPECT_NE(wrong_kind.error().display.find("\"name\""), std::string::npos);
  EXPECT_FALSE(row.u32("neg").ok());
  EXPECT_FALSE(row.text("n").ok());
  EXPECT_FALSE(row.opt_u32("n").value().has_value());
  auto missing = row.text("nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display, "no column found for name: nope");
  auto none = c.fetch_one(db::Query("SELECT 1 WHERE 0"));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().display, "no rows returned by a query that expected to return at least one row");
}

TEST(Sql, TransactionRollsBackUnlessCommitted) {
  testing_support::TempDir dir;
  db::ConnectOptions o;
  o.path = (dir / "t.db").string();
  o.create_if_missing = true;
  auto pool = db::Pool::connect(o, db::PoolOptions{}).value();
  ASSERT_TRUE(pool.execute(db::Query("CREATE TABLE t (a)")).ok());
  {
    auto tx = pool.begin().value();
    ASSERT_TRUE(tx.execute(db::Query("INSERT INTO t VALUES (1)")).ok());
  }  // dropped: rolled back
  {
    auto tx = pool.begin().value();
    ASSERT_TRUE(tx.execute(db::Query("INSERT INTO t VALUES (2)")).ok());
    ASSERT_TRUE(tx.commit().ok());
  }
  auto rows = pool.fetch_all(db::Query("SELECT a FROM t")).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].i64("a").value(), 2);
  // A connection handed back with an open transaction comes back clean.
  {
    auto conn = pool.acquire().value();
    ASSERT_TRUE(conn->execute_script("BEGIN; INSERT INTO t VALUES (3);").ok());
  }
  EXPECT_EQ(pool.fetch_one(db::Query("SELECT count(*) FROM t")).value().i64_at(0).value(), 1);
}

TEST(Sql, PoolLendsUpToItsMaximumThenTimesOut) {
  testing_support::TempDir dir;
  db::ConnectOptions o;
  o.path = (dir / "t.db").string();
  o.create_if_missing = true;
  db::PoolOptions p;
  p.max_connections = 2;
  p.acquire_timeout = std::chrono::milliseconds(100);
  auto pool = db::Pool::connect(o, p).value();
  auto a = pool.acquire();
  auto b = pool.acquire();
  ASSERT_TRUE(a.ok() && b.ok());
  auto c = pool.acquire();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().display, "pool timed out while waiting for an open connection");
  { auto released = std::move(a).value(); }
  EXPECT_TRUE(pool.acquire().ok());
  // A file that cannot be opened is found when the pool is built.
  db::ConnectOptions bad;
  bad.path = (dir / "missing" / "x.db").string();
  EXPECT_FALSE(db::Pool::connect(bad, p).ok());
}

TEST(Sql, SharedPoolsAreMemoisedPerRequestedMaximum) {
  auto none1 = db::get_write_pool();
  auto none2 = db::get_write_pool(std::nullopt);
  auto one = db::get_write_pool(1);
  EXPECT_TRUE(none1.same_as(none2));
  EXPECT_FALSE(none1.same_as(one));
  EXPECT_EQ(one.max_connections(), 1u);
  auto hundred = db::get_write_pool(100);
  EXPECT_EQ(hundred.max_connections(), 100u);
  auto x = hundred.acquire(), y = hundred.acquire(), z = hundred.acquire();
  EXPECT_TRUE(x.ok() && y.ok() && z.ok());
  EXPECT_TRUE(db::get_read_pool().same_as(db::get_read_pool()));
  // Every shared connection enforces foreign keys and uses the log.
  auto fk = db::get_read_pool().fetch_one(db::Query("PRAGMA foreign_keys")).value();
  EXPECT_EQ(fk.i64_at(0).value(), 1);
  auto jm = db::get_read_pool().fetch_one(db::Query("PRAGMA journal_mode")).value();
  EXPECT_EQ(jm.text_at(0).value(), "wal");
  EXPECT_EQ(db::get_db_path(), (db_test::data_dir() / "data" / "korvel_database.db").string());
}

// The shared read pool lends its connections, and then callers wait their
// turn: one released connection serves exactly one waiter, the first.
TEST(Sql, ReadPoolCallersBeyondItsConnectionsWaitAndEachReleaseServesOne) {
  db::Pool pool = db::get_read_pool();
  const size_t n = pool.max_connections();
  ASSERT_LE(n, 64u) << "a pool bounded by the cores, not by the callers";
  std::vector<db::PooledConnection> held;
  for (size_t i = 0; i < n; ++i) held.push_back(pool.acquire().value());

  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> served;
  std::vector<std::optional<db::PooledConnection>> got(2);
  auto waiter = [&](int k) {
    auto c = pool.acquire();
    std::lock_guard lock(mu);
    if (c.ok()) got[size_t(k)].emplace(std::move(c).value());
    served.push_back(k);
    cv.notify_all();
  };
  auto queued = [&](size_t k) {
    while (pool.num_waiting() < k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  std::thread first(waiter, 0);
  queued(1);
  std::thread second(waiter, 1);
  queued(2);
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(served.empty()) << "a caller beyond the pool's connections was served while all were lent";
  }

  held.pop_back();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return !served.empty(); }));
    ASSERT_EQ(served.size(), 1u) << "one released connection served more than one waiter";
    EXPECT_EQ(served[0], 0) << "waiters are served in the order they asked";
    EXPECT_TRUE(got[0].has_value());
  }
  EXPECT_EQ(pool.num_waiting(), 1u) << "the second waiter waits on";
  held.pop_back();
  second.join();
  first.join();
  EXPECT_TRUE(got[1].has_value());
  EXPECT_EQ(pool.size(), n);
}

// A caller waiting for the connection it was lent before (to set it back
// as it was) gets it when it comes back, ahead of a writer queued before it
// that takes the connection again each time it gives it back. Rounds, since
// either could win a plain race for it.
TEST(Sql, AWaitForTheSameConnectionGetsItWhenItComesBack) {
  testing_support::TempDir dir;
  db::ConnectOptions o;
  o.path = (dir / "t.db").string();
  o.create_if_missing = true;
  db::PoolOptions p;
  p.max_connections = 1;
  auto pool = db::Pool::connect(o, p).value();
  constexpr int kWriterTurns = 200;
  for (int round = 0; round < 10; ++round) {
    std::optional<db::PooledConnection> held(pool.acquire().value());
    const db::Connection* which = &**held;
    std::atomic<int> turns{0};
    std::thread writer([&] {
      for (int i = 0; i < kWriterTurns; ++i) {
        auto c = pool.acquire();
        if (!c.ok()) return;
        (void)(*c)->execute(db::Query("SELECT 1"));
        ++turns;
      }
    });
    while (pool.num_waiting() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    bool same = false;
    int writer_turns_before = -1;
    std::thread waiter([&] {
      auto c = pool.acquire_same(which);
      writer_turns_before = turns.load();
      same = c.ok() && c->has_value() && &***c == which;
    });
    while (pool.num_waiting() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    held.reset();
    waiter.join();
    writer.join();
    EXPECT_TRUE(same) << "round " << round;
    EXPECT_EQ(writer_turns_before, 0) << "round " << round << ": the writer took the connection first";
    EXPECT_EQ(turns.load(), kWriterTurns);
  }
}

// A connection waiting for the write lock is let in before a background
// writer that has just committed takes the lock again: the background
// writer yields to it first, and the waiting write is in when the next
// background transaction begins.
TEST(Sql, ABackgroundWriterLetsAWaitingWriterGoFirst) {
  testing_support::TempDir dir;
  db::Connection background = scratch(dir / "t.db");
  ASSERT_TRUE(background.execute_script("CREATE TABLE t (x INTEGER)").ok());
  // However long the machine keeps this thread from its commit.
  db::Connection command = scratch(dir / "t.db", std::chrono::minutes(5));
  ASSERT_EQ(db::writers_waiting(), 0u);

  ASSERT_TRUE(background.execute_script("BEGIN IMMEDIATE; INSERT INTO t VALUES (1);").ok());
  std::thread flag([&] { EXPECT_TRUE(command.execute(db::Query("INSERT INTO t VALUES (2)")).ok()); });
  while (db::writers_waiting() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(background.execute_script("COMMIT").ok());

  // The next background transaction.
  db::yield_to_waiting_writers(std::chrono::seconds(60));
  ASSERT_TRUE(background.execute_script("BEGIN IMMEDIATE").ok());
  auto rows = background.fetch_one(db::Query("SELECT count(*) FROM t")).value().i64_at(0).value();
  EXPECT_EQ(rows, 2) << "the waiting write did not get in between the background transactions";
  ASSERT_TRUE(background.execute_script("COMMIT").ok());
  flag.join();
  EXPECT_EQ(db::writers_waiting(), 0u);
}

// A burst leaves its connections idle: they close once their idle time is
// over, though nobody asks the pool for a connection again.
TEST(Sql, IdleConnectionsCloseWithoutAnotherAcquire) {
  testing_support::TempDir dir;
  db::ConnectOptions c;
  c.path = (dir / "t.db").string();
  c.create_if_missing = true;
  c.journal_mode = "WAL";
  db::PoolOptions p;
  p.max_connections = 4;
  p.idle_timeout = std::chrono::milliseconds(200);
  p.release_memory_after = std::chrono::milliseconds(50);
  auto pool = db::Pool::connect(c, p).value();
  {
    std::vector<db::PooledConnection> burst;
    for (int i = 0; i < 4; ++i) burst.push_back(pool.acquire().value());
    for (auto& conn : burst) ASSERT_TRUE(conn->fetch_one(db::Query("SELECT 1")).ok());
  }
  ASSERT_EQ(pool.size(), 4u);
  // However slowly the machine lets the pool's thread run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (pool.size() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_EQ(pool.num_idle(), 0u);
  // And the pool opens new ones when asked again.
  EXPECT_TRUE(pool.fetch_one(db::Query("SELECT 1")).ok());
}

// After start-up, a shared pool that cannot be built fails the calls that
// need it, with the cause, and the process goes on; it opens connections
// once the catalog can be opened again.
TEST(Sql, ASharedPoolThatCannotBeBuiltFailsItsCallsNotTheProcess) {
  testing_support::TempDir dir;
  const auto own = db_test::data_dir() / "data";
  db::use_data_dir(dir / "not-yet");
  auto pool = db::get_write_pool(7);
  auto conn = pool.acquire();
  ASSERT_FALSE(conn.ok());
  EXPECT_NE(conn.error().display.find("unable to open database file"), std::string::npos) << conn.error().display;
  EXPECT_FALSE(db::get_read_pool().fetch_one(db::Query("SELECT 1")).ok());
  std::filesystem::create_directories(dir / "not-yet");
  EXPECT_TRUE(db::get_write_pool(7).fetch_one(db::Query("SELECT 1")).ok());
  db::use_data_dir(own);
  EXPECT_TRUE(db::get_read_pool().fetch_one(db::Query("SELECT count(*) FROM image")).ok());
}

TEST(Sql, FolderIdByPath) {
  db_test::clear_catalog();
  db_test::add_image("/photos/a.jpg", "/photos");
  auto id = db::get_folder_id("/photos");
  ASSERT_TRUE(id.ok()) << id.error().display;
  EXPECT_GT(*id, 0);
  auto missing = db::get_folder_id("/nowhere");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display, "no rows returned by a query that expected to return at least one row");
}

// A process (a test) moves to a catalog of its own: the shared pools follow
// the data folder, so nothing is read from or written into the old catalog.
TEST(Sql, PoolsFollowTheDataFolder) {
  db_test::clear_catalog();
  db_test::add_image("/photos/a.jpg", "/photos");
  const auto count_images = [] {
    return db::get_read_pool().fetch_one(db::Query("SELECT count(*) FROM image")).value().i64_at(0).value();
  };
  ASSERT_EQ(count_images(), 1);
  testing_support::TempDir other("korvel-other-catalog");
  db::init(other.path());
  EXPECT_EQ(db::get_db_path(), (other.path() / "korvel_database.db").string());
  EXPECT_EQ(count_images(), 0);
  db_test::add_image("/elsewhere/b.jpg", "/elsewhere");
  db_test::add_image("/elsewhere/c.jpg", "/elsewhere");
  EXPECT_EQ(count_images(), 2);
  db::use_data_dir(db_test::data_dir() / "data");
  EXPECT_EQ(count_images(), 1);
}

// The catalog file is made only where none is: a catalog that appeared
// since the existence check (a second instance starting at the same time)
// keeps every byte, and starting on it again keeps its images.
TEST(Sql, AnExistingCatalogFileIsNeverEmptied) {
  testing_support::TempDir other("korvel-existing-catalog");
  const std::string fresh = (other / "fresh.db").string();
  ASSERT_TRUE(db::create_catalog_file(fresh).ok());
  EXPECT_EQ(std::filesystem::file_size(fresh), 0u);

  db::init(other.path());
  db_test::add_image("/elsewhere/b.jpg", "/elsewhere");
  db_test::add_image("/elsewhere/c.jpg", "/elsewhere");
  const std::string catalog = db::get_db_path();
  const auto size = std::filesystem::file_size(catalog);
  ASSERT_GT(size, 0u);
  for (const std::string& path : {catalog, fresh}) {
    auto again = db::create_catalog_file(path);
    ASSERT_FALSE(again.ok()) << path;
    EXPECT_EQ(again.error().display, "File exists (os error 17)");
  }
  EXPECT_EQ(std::filesystem::file_size(catalog), size);

  db::init(other.path());
  EXPECT_EQ(db::get_read_pool().fetch_one(db::Query("SELECT count(*) FROM image")).value().i64_at(0).value(), 2);
  db::use_data_dir(db_test::data_dir() / "data");
}

}  // namespace
