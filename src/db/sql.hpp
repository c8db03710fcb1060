// A small SQL layer over the sqlite3 C API: connections, a fair connection
// pool with an acquire time-out, queries whose every value is bound, rows
// read by column name, and transactions that roll back unless committed.
//
// Typical use:
//   auto pool = db::get_write_pool();
//   db::Query q("UPDATE image set rating=? where id=?");
//   q.bind(int64_t{3}).bind(id);
//   auto done = pool.execute(q);           // Result<uint64_t> rows changed
//   auto rows = pool.fetch_all(db::Query("Select * from tag"));
//   for (auto& row : *rows) { auto name = row.text("tag_name"); ... }
//
//   db::Query in("UPDATE image set flag=? where id in (");
//   in.bind(std::string("picked"));
//   for (size_t i = 0; i < ids.size(); ++i) { if (i) in.push_sql(", "); in.push_bind(int64_t(ids[i])); }
//   in.push_sql(")");
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "utils/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace db {

using utils::Error;
using utils::Result;
using utils::Status;

// Whether any statement of this process met a damaged database file
// ("database disk image is malformed"): such a run does not end clean.
bool corruption_met();
// Said by a check that found the catalog damaged.
void note_corruption();

// The error values of this layer. Each is a utils::Error whose display text
// is the message and whose debug text names the kind.
struct SqlError {
  // An error that SQLite reported (code is the extended result code).
  static Error database(int code, const std::string& message);
  // From the connection's last error.
  static Error from_connection(sqlite3* conn, int rc);
  // "no rows returned by a query that expected to return at least one row"
  static Error row_not_found();
  // "pool timed out while waiting for an open connection"
  static Error pool_timed_out();
  // A column that is not in the result.
  static Error column_not_found(std::string_view name);
  // A column whose stored value does not fit the field.
  static Error column_decode(std::string_view name, const std::string& cause);
  // A configuration fault (bad path, bad option).
  static Error configuration(const std::string& message);
  // Anything else, with a plain text.
  static Error protocol(const std::string& message);
};

// A value bound into a statement or read from a result column.
struct Blob {
  std::vector<uint8_t> bytes;
  bool operator==(const Blob&) const = default;
};
struct Null {
  bool operator==(const Null&) const = default;
};
using Value = std::variant<Null, int64_t, double, std::string, Blob>;

// What kind a stored value is, as SQLite keeps it.
const char* kind_name(const Value& v);

// A statement text and its bound values, in placeholder order. Every value
// goes through `bind`/`push_bind`; only fixed texts go through `push_sql`.
class Query {
 public:
  Query() = default;
  explicit Query(std::string sql) : sql_(std::move(sql)) {}

  // Appends fixed SQL text.
  Query& push_sql(std::string_view text) {
    sql_.append(text);
    return *this;
  }
  // Appends a "?" placeholder and binds the value to it.
  template <class T>
  Query& push_bind(T&& v) {
    sql_.push_back('?');
    return bind(std::forward<T>(v));
  }
  // Binds the value to the next "?" already in the text. Each value is made
  // in place in the list: GCC 12 warns (-Wmaybe-uninitialized, wrongly)
  // about the string member of a Value temporary moved into it.
  Query& bind(Value v) {
    binds_.push_back(std::move(v));
    return *this;
  }
  Query& bind(int64_t v) { return bind_as<int64_t>(v); }
  Query& bind(int v) { return bind_as<int64_t>(v); }
  Query& bind(uint32_t v) { return bind_as<int64_t>(v); }
  Query& bind(double v) { return bind_as<double>(v); }
  Query& bind(bool v) { return bind_as<int64_t>(v ? 1 : 0); }
  Query& bind(std::string v) { return bind_as<std::string>(std::move(v)); }
  Query& bind(std::string_view v) { return bind_as<std::string>(v); }
  Query& bind(const char* v) { return bind_as<std::string>(v); }
  Query& bind(Null) { return bind_as<Null>(); }
  Query& bind(Blob v) { return bind_as<Blob>(std::move(v)); }
  // None binds NULL.
  Query& bind_opt(const std::optional<std::string>& v) { return v ? bind(*v) : bind(Null{}); }
  Query& bind_opt(std::optional<int64_t> v) { return v ? bind(*v) : bind(Null{}); }

  const std::string& sql() const { return sql_; }
  const std::vector<Value>& binds() const { return binds_; }

 private:
  template <class T, class... Args>
  Query& bind_as(Args&&... args) {
    binds_.emplace_back(std::in_place_type<T>, std::forward<Args>(args)...);
    return *this;
  }

  std::string sql_;
  std::vector<Value> binds_;
};

// The index of the column that a read by `name` finds in a result with
// these column names: the last of several same-named columns, or npos.
constexpr size_t kNoColumn = static_cast<size_t>(-1);
size_t column_index(const std::vector<std::string>& names, std::string_view name);

// One result row, read by column name. When several columns share a name
// (`select lf.*, i.*`), the last of them in the select list is found.
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values)
      : names_(std::move(names)), values_(std::move(values)) {}

  size_t size() const { return values_.size(); }
  const std::vector<std::string>& names() const { return *names_; }
  // The column's value, or null when there is no such column.
  const Value* find(std::string_view name) const;
  const Value& at(size_t i) const { return values_.at(i); }

  // Readers by name. NULL fails the non-optional forms; a value of another
  // kind than asked fails every form.
  Result<int64_t> i64(std::string_view name) const;
  Result<int32_t> i32(std::string_view name) const;
  Result<uint32_t> u32(std::string_view name) const;  // 0..4294967295 only
  Result<double> f64(std::string_view name) const;    // real or integer
  Result<bool> boolean(std::string_view name) const;  // integer 0 / non-zero
  Result<std::string> text(std::string_view name) const;
  Result<std::vector<uint8_t>> blob(std::string_view name) const;
  Result<std::optional<int64_t>> opt_i64(std::string_view name) const;
  Result<std::optional<uint32_t>> opt_u32(std::string_view name) const;
  Result<std::optional<std::string>> opt_text(std::string_view name) const;

  // Readers of the first column (`SELECT count(*)` and the like).
  Result<int64_t> i64_at(size_t i) const;
  Result<std::string> text_at(size_t i) const;

 private:
  Result<const Value*> get(std::string_view name) const;
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<Value> values_;
};

// The row a running statement stands on, read where SQLite holds it: no
// value is copied until a reader asks for it. Only valid inside the call it
// is handed to. Large results read this way find their columns once, with
// `column_index` on `names()` (one vector for every row of a statement),
// then read each row by index.
class RowView {
 public:
  size_t size() const { return names_->size(); }
  const std::vector<std::string>& names() const { return *names_; }
  // The row copied out, as fetch_all gives it.
  Row row() const;

  // Readers by index with the values and errors of the Row readers of the
  // same names; `name` names the column in errors, and kNoColumn as the
  // index fails as a column of that name that is not in the result.
  Result<std::optional<int64_t>> opt_i64_at(size_t i, std::string_view name) const;
  Result<std::optional<uint32_t>> opt_u32_at(size_t i, std::string_view name) const;
  // The text in place, valid until the next row.
  Result<std::optional<std::string_view>> opt_text_view_at(size_t i, std::string_view name) const;

 private:
  friend class Connection;
  RowView(sqlite3_stmt* stmt, std::shared_ptr<const std::vector<std::string>> names)
      : stmt_(stmt), names_(std::move(names)) {}
  sqlite3_stmt* stmt_;
  std::shared_ptr<const std::vector<std::string>> names_;
};

struct ConnectOptions {
  std::string path;
  bool create_if_missing = false;
  // Set with "PRAGMA journal_mode=..." on open; none leaves the file's mode.
  std::optional<std::string> journal_mode;  // "WAL"
  std::chrono::milliseconds busy_timeout{5000};
  bool foreign_keys = true;
  bool read_only = false;
  // Set with "PRAGMA max_page_count=..." on open: writes that would make the
  // file larger fail as on a full disk.
  std::optional<int64_t> max_page_count;
};

// One open connection. Not shared between threads at one time.
class Connection {
 public:
  static Result<Connection> open(const ConnectOptions& options);
  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  ~Connection();

  // Runs a script of one or more statements without bound values.
  Status execute_script(const std::string& sql);
  // Runs one statement; gives the number of rows changed.
  Result<uint64_t> execute(const Query& q);
  Result<std::vector<Row>> fetch_all(const Query& q);
  // The first row, or the row-not-found error.
  Result<Row> fetch_one(const Query& q);
  Result<std::optional<Row>> fetch_optional(const Query& q);
  // Runs `q`, handing each row in place to `on_row` as it is stepped;
  // `on_row` returns false to stop. Nothing is kept between rows.
  Status for_each(const Query& q, const std::function<bool(const RowView&)>& on_row);
  // Runs the statement `sql` (prepared once per connection, like a Query's)
  // with the values that `bind` puts into it itself through sqlite3_bind_*
  // (placeholders from 1; an error code other than SQLITE_OK fails the
  // call): for statements of many values, which a Query would copy one by
  // one first. Values bound SQLITE_STATIC must live until the call returns.
  // Gives the number of rows changed.
  Result<uint64_t> execute_bound(const std::string& sql, const std::function<int(sqlite3_stmt*)>& bind);
  int64_t last_insert_rowid() const;
  // True when no transaction is open.
  bool autocommit() const;
  sqlite3* raw() const { return db_; }
  // The page cache size ("PRAGMA cache_size") the connection had once
  // opened, whatever it was set to since.
  int64_t configured_cache_size() const { return configured_cache_size_; }

  // The catalog's wait for its write lock, shared by the connections of the
  // process (see sql_write_turns.cpp).
  struct BusyWait;

 private:
  explicit Connection(sqlite3* db);
  // Runs `q`, handing the statement standing on each row and the result's
  // column names to `on_row` (false stops); rows changed out.
  template <class F>
  Status run(const Query& q, F&& on_row, uint64_t* changes);
  Result<sqlite3_stmt*> prepare(const std::string& sql);
  void close();

  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
  std::unique_ptr<BusyWait> busy_;
  int64_t configured_cache_size_ = -2000;  // SQLite's own default
};

// A writer in the background (the thumbnail cache) calls this before each
// transaction: it waits, up to `most`, while any connection of the process
// waits for the catalog's write lock, so that a command's write never
// queues behind a run of background transactions.
void yield_to_waiting_writers(std::chrono::milliseconds most);
// Connections of the process waiting for the write lock right now.
size_t writers_waiting();

struct PoolOptions {
  uint32_t max_connections = 10;
  std::chrono::milliseconds acquire_timeout{30000};
  // An idle connection is closed once it has been idle this long, or open
  // for `max_lifetime`, whether or not anyone asks the pool for one.
  std::chrono::milliseconds idle_timeout{600000};
  std::chrono::milliseconds max_lifetime{1800000};
  // An idle connection gives its page cache back once it has been idle this
  // long (zero: never); it stays open.
  std::chrono::milliseconds release_memory_after{0};
  bool test_before_acquire = true;
};

class Pool;
class Transaction;

namespace detail {
struct PoolState;
struct Idle;
}  // namespace detail

// A connection lent by a pool; it goes back to the pool when dropped.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&& o) noexcept;
  PooledConnection& operator=(PooledConnection&&) = delete;
  PooledConnection(const PooledConnection&) = delete;
  ~PooledConnection();
  Connection& operator*() { return *conn_; }
  Connection* operator->() { return conn_.get(); }

 private:
  friend class Pool;
  PooledConnection(std::shared_ptr<detail::PoolState> pool, std::unique_ptr<Connection> conn,
                   std::chrono::steady_clock::time_point created)
      : pool_(std::move(pool)), conn_(std::move(conn)), created_(created) {}
  std::shared_ptr<detail::PoolState> pool_;
  std::unique_ptr<Connection> conn_;
  std::chrono::steady_clock::time_point created_;
};

// A transaction on one pooled connection. Rolled back when dropped without
// `commit`.
class Transaction {
 public:
  static Result<Transaction> begin(PooledConnection conn);
  Transaction(Transaction&& o) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  Status commit();
  Status rollback();
  Connection& conn() { return **conn_; }
  Connection* operator->() { return &**conn_; }
  Result<uint64_t> execute(const Query& q) { return conn().execute(q); }
  Result<std::vector<Row>> fetch_all(const Query& q) { return conn().fetch_all(q); }
  Result<Row> fetch_one(const Query& q) { return conn().fetch_one(q); }

 private:
  explicit Transaction(PooledConnection conn) : conn_(std::move(conn)) {}
  std::optional<PooledConnection> conn_;
  bool open_ = true;
};

// A shared handle to a pool of connections to one file. Copies refer to the
// same pool. Waiters are served in the order they asked; a waiter that
// waits longer than the acquire time-out fails with `pool_timed_out`.
class Pool {
 public:
  // Builds the pool and opens its first connection at once, so a file that
  // cannot be opened is found now.
  static Result<Pool> connect(ConnectOptions connect, PoolOptions options);
  // Builds the pool without opening anything: connections are opened when
  // asked for, and one that cannot be opened fails that acquire alone.
  static Pool lazy(ConnectOptions connect, PoolOptions options);

  Result<PooledConnection> acquire() const;
  // The connection `which`, lent before by this pool: at once when idle,
  // when it comes back while lent (ahead of every caller of `acquire`), none
  // when it has been closed since.
  Result<std::optional<PooledConnection>> acquire_same(const Connection* which) const;
  Result<Transaction> begin() const;

  // One statement on a connection of the pool.
  Result<uint64_t> execute(const Query& q) const;
  Result<std::vector<Row>> fetch_all(const Query& q) const;
  Result<Row> fetch_one(const Query& q) const;
  Result<std::optional<Row>> fetch_optional(const Query& q) const;
  Status for_each(const Query& q, const std::function<bool(const RowView&)>& on_row) const;

  // Connections open now (lent or idle), and idle ones.
  size_t size() const;
  size_t num_idle() const;
  uint32_t max_connections() const;
  // Callers waiting for a connection right now (`acquire_same` included).
  size_t num_waiting() const;
  bool same_as(const Pool& other) const { return state_ == other.state_; }

 private:
  explicit Pool(std::shared_ptr<detail::PoolState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::PoolState> state_;
};

}  // namespace db
