/*
 * Wraps SQLite in connections, rows, a bounded connection pool and transactions, with failures
 * returned as Error values. A Query travels from Pool through a lent Connection to run(), which
 * prepares or reuses the statement, binds the values, steps it and hands the rows to a callback;
 * the fetch methods differ mainly in that callback. Rows are either copied out or viewed in place.
 * The pool state is shared by its copies and lent connections, and a lent connection goes back
 * when its holder is destroyed. Transactions hold one such connection until they are destroyed and
 * roll back unless committed.
 */
#include "db/sql.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <deque>
#include <limits>

namespace db {

using Clock = std::chrono::steady_clock;

// ---- errors ---------------------------------------------------------------

Error SqlError::database(int code, const std::string& message) {
  // Both a readable and a debug text are built. Code 5 with "database is locked" reads "error
  // returned from database: (code: 5) database is locked".
  return Error::with_debug("error returned from database: (code: " + std::to_string(code) + ") " + message,
                           "Database(SqliteError { code: " + std::to_string(code) +
                               ", message: " + utils::debug_quoted(message) + " })");
}

// Call it before anything else uses the connection, since SQLite keeps the code and message of the
// latest call only. Without a handle the texts come from `rc` alone.
Error SqlError::from_connection(sqlite3* conn, int rc) {
  int code = conn ? sqlite3_extended_errcode(conn) : rc;
  // A connection whose stored code does not say failure must not turn the error into code 0, 100
  // or 101; the caller's `rc` is used instead.
  if (code == SQLITE_OK || code == SQLITE_ROW || code == SQLITE_DONE) code = rc;
  std::string msg = conn ? sqlite3_errmsg(conn) : sqlite3_errstr(rc);
  return database(code, msg);
}

Error SqlError::row_not_found() {
  return Error::with_debug("no rows returned by a query that expected to return at least one row", "RowNotFound");
}

Error SqlError::pool_timed_out() {
  return Error::with_debug("pool timed out while waiting for an open connection", "PoolTimedOut");
}

Error SqlError::column_not_found(std::string_view name) {
  std::string n(name);
  return Error::with_debug("no column found for name: " + n, "ColumnNotFound(" + utils::debug_quoted(n) + ")");
}

Error SqlError::column_decode(std::string_view name, const std::string& cause) {
  std::string n(name);
  // In the debug form the column name is quoted twice, because the index shown there is itself a
  // quoted text.
  return Error::with_debug("error occurred while decoding column " + utils::debug_quoted(n) + ": " + cause,
                           "ColumnDecode { index: " + utils::debug_quoted(utils::debug_quoted(n)) +
                               ", source: " + utils::debug_quoted(cause) + " }");
}

Error SqlError::configuration(const std::string& message) {
  return Error::with_debug("error with configuration: " + message, "Configuration(" + utils::debug_quoted(message) + ")");
}

Error SqlError::protocol(const std::string& message) {
  return Error::with_debug("encountered unexpected or invalid data: " + message,
                           "Protocol(" + utils::debug_quoted(message) + ")");
}

namespace {

// Kind names by the index of Value's alternatives.
const char* kind_name_at(size_t index) {
  // These numbers follow the order of Value's alternatives. kind_index and the bind switch in
  // run() rely on the same order, so a change to the variant must be made in all of them.
  switch (index) {
    case 0: return "NULL";
    case 1: return "INTEGER";
    case 2: return "REAL";
    case 3: return "TEXT";
    default: return "BLOB";
  }
}

// The index among Value's alternatives of a stored SQLite type.
size_t kind_index(int type) {
  switch (type) {
    case SQLITE_INTEGER: return 1;
    case SQLITE_FLOAT: return 2;
    case SQLITE_TEXT: return 3;
    case SQLITE_BLOB: return 4;
    default: return 0;
  }
}

}  // namespace

const char* kind_name(const Value& v) { return kind_name_at(v.index()); }

// ---- rows -----------------------------------------------------------------

size_t column_index(const std::vector<std::string>& names, std::string_view name) {
  // Searching from the back lets the last of several equal names win: in {id, name, id}, "id"
  // gives 2. The comparison is exact, including case. Testing `i-- > 0` keeps the unsigned counter
  // from wrapping on an empty list.
  for (size_t i = names.size(); i-- > 0;) {
    if (names[i] == name) return i;
  }
  return kNoColumn;
}

const Value* Row::find(std::string_view name) const {
  size_t i = column_index(*names_, name);
  // The pointer refers into this row's values and is good only while the row lives unchanged.
  return i == kNoColumn ? nullptr : &values_[i];
}

Result<const Value*> Row::get(std::string_view name) const {
  const Value* v = find(name);
  if (!v) return SqlError::column_not_found(name);
  return v;
}

namespace {

// Takes a kind index instead of a Value so that copied rows and in-place rows produce the same
// text.
Error mismatch_kind(std::string_view name, const char* want, size_t got_kind) {
  return SqlError::column_decode(name, std::string("mismatched types; Rust type `") + want +
                                           "` is not compatible with SQL type `" + kind_name_at(got_kind) + "`");
}
Error mismatch(std::string_view name, const char* want, const Value& got) {
  return mismatch_kind(name, want, got.index());
}
Error unexpected_null(std::string_view name) {
  return SqlError::column_decode(name, "unexpected null; try decoding as an `Option`");
}
Error out_of_range(std::string_view name) {
  return SqlError::column_decode(name, "out of range integral type conversion attempted");
}

}  // namespace

// Integers are not converted from other kinds: a REAL 3.0 or a TEXT "3" is a mismatch. The
// narrower integer getters and boolean build on this one and inherit the rule.
Result<std::optional<int64_t>> Row::opt_i64(std::string_view name) const {
  auto v = get(name);
  if (!v.ok()) return std::move(v).error();
  if (std::holds_alternative<Null>(**v)) return std::optional<int64_t>{};
  if (auto* i = std::get_if<int64_t>(*v)) return std::optional<int64_t>(*i);
  return mismatch(name, "i64", **v);
}

Result<int64_t> Row::i64(std::string_view name) const {
  auto v = opt_i64(name);
  if (!v.ok()) return std::move(v).error();
  if (!*v) return unexpected_null(name);
  return **v;
}

Result<int32_t> Row::i32(std::string_view name) const {
  auto v = i64(name);
  if (!v.ok()) return std::move(v).error();
  // The check comes before the cast, so 2147483648 is an error and does not wrap to a negative
  // number.
  if (*v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max())
    return SqlError::column_decode(name, "out of range integral type conversion attempted");
  return static_cast<int32_t>(*v);
}

Result<std::optional<uint32_t>> Row::opt_u32(std::string_view name) const {
  auto v = opt_i64(name);
  if (!v.ok()) return std::move(v).error();
  if (!*v) return std::optional<uint32_t>{};
  // Accepts 0 to 4294967295; -1 and 4294967296 are errors.
  if (**v < 0 || **v > int64_t{std::numeric_limits<uint32_t>::max()})
    return SqlError::column_decode(name, "out of range integral type conversion attempted");
  return std::optional<uint32_t>(static_cast<uint32_t>(**v));
}

Result<uint32_t> Row::u32(std::string_view name) const {
  auto v = opt_u32(name);
  if (!v.ok()) return std::move(v).error();
  if (!*v) return unexpected_null(name);
  return **v;
}

Result<double> Row::f64(std::string_view name) const {
  auto v = get(name);
  if (!v.ok()) return std::move(v).error();
  if (std::holds_alternative<Null>(**v)) return unexpected_null(name);
  if (auto* d = std::get_if<double>(*v)) return *d;
  // A column can hold whole numbers as INTEGER even where fractions are expected, so 5 is accepted
  // as 5.0. Integers beyond 2^53 may lose their last digits.
  if (auto* i = std::get_if<int64_t>(*v)) return static_cast<double>(*i);
  return mismatch(name, "f64", **v);
}

Result<bool> Row::boolean(std::string_view name) const {
  auto v = i64(name);
  if (!v.ok()) return std::move(v).error();
  return *v != 0;
}

Result<std::optional<std::string>> Row::opt_text(std::string_view name) const {
  auto v = get(name);
  if (!v.ok()) return std::move(v).error();
  if (std::holds_alternative<Null>(**v)) return std::optional<std::string>{};
  if (auto* s = std::get_if<std::string>(*v)) return std::optional<std::string>(*s);
  return mismatch(name, "String", **v);
}

Result<std::string> Row::text(std::string_view name) const {
  auto v = opt_text(name);
  if (!v.ok()) return std::move(v).error();
  if (!*v) return unexpected_null(name);
  return std::move(**v);
}

Result<std::vector<uint8_t>> Row::blob(std::string_view name) const {
  auto v = get(name);
  if (!v.ok()) return std::move(v).error();
  if (auto* b = std::get_if<Blob>(*v)) return b->bytes;
  // Text is accepted too and yields its bytes unchanged.
  if (auto* s = std::get_if<std::string>(*v)) return std::vector<uint8_t>(s->begin(), s->end());
  if (std::holds_alternative<Null>(**v)) return unexpected_null(name);
  return mismatch(name, "Vec<u8>", **v);
}

// Reads by position, for results whose column names do not matter. Errors name the position in
// place of a column, and NULL is an error.
Result<int64_t> Row::i64_at(size_t i) const {
  if (i >= values_.size()) return SqlError::protocol("column index out of bounds");
  const Value& v = values_[i];
  if (auto* x = std::get_if<int64_t>(&v)) return *x;
  if (std::holds_alternative<Null>(v)) return unexpected_null(std::to_string(i));
  return mismatch(std::to_string(i), "i64", v);
}

Result<std::string> Row::text_at(size_t i) const {
  if (i >= values_.size()) return SqlError::protocol("column index out of bounds");
  const Value& v = values_[i];
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (std::holds_alternative<Null>(v)) return unexpected_null(std::to_string(i));
  return mismatch(std::to_string(i), "String", v);
}

// ---- connections ----------------------------------------------------------

namespace {
// Counted per connection, in distinct SQL texts.
constexpr size_t kStatementCacheSize = 100;
}

Result<Connection> Connection::open(const ConnectOptions& o) {
  // c_str() would end at the NUL and SQLite would open a different, shorter path.
  if (o.path.find('\0') != std::string::npos) return SqlError::configuration("path holds a NUL character");
  // SQLite does no locking of its own on such a connection, so one thread at a time may use it.
  // The pool keeps to this by lending a connection to one holder.
  int flags = SQLITE_OPEN_NOMUTEX;
  if (o.read_only) {
    flags |= SQLITE_OPEN_READONLY;
  } else {
    flags |= SQLITE_OPEN_READWRITE;
    if (o.create_if_missing) flags |= SQLITE_OPEN_CREATE;
  }
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(o.path.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle that has to be closed, and its message must be
    // read before that.
    Error e = SqlError::from_connection(raw, rc);
    sqlite3_close_v2(raw);
    return e;
  }
  sqlite3_extended_result_codes(raw, 1);
  // From here `c` owns the handle, and the error returns below close it.
  Connection c(raw);
  // Makes SQLite retry for this many milliseconds when another connection holds a lock, before
  // reporting busy.
  sqlite3_busy_timeout(raw, static_cast<int>(o.busy_timeout.count()));
  std::string setup;
  // SQLite keeps this setting per connection, so it is applied at every open and not once per
  // database.
  if (o.foreign_keys) setup += "PRAGMA foreign_keys = ON;";
  if (o.journal_mode) {
    std::string mode = *o.journal_mode;
    // Only the fixed journal modes become SQL text.
    static const char* kModes[] = {"DELETE", "TRUNCATE", "PERSIST", "MEMORY", "WAL", "OFF"};
    bool known = std::any_of(std::begin(kModes), std::end(kModes), [&](const char* m) { return mode == m; });
    if (!known) return SqlError::configuration("unknown journal mode " + mode);
    setup += "PRAGMA journal_mode = " + mode + ";";
  }
  if (!setup.empty()) {
    auto st = c.execute_script(setup);
    if (!st.ok()) return std::move(st).error();
  }
  return c;
}

Connection::Connection(Connection&& o) noexcept : db_(std::exchange(o.db_, nullptr)), cache_(std::move(o.cache_)) {
  // A moved-from map may still hold entries; left there, the source's destructor would finalize
  // statements that now belong to this object.
  o.cache_.clear();
}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    close();
    db_ = std::exchange(o.db_, nullptr);
    cache_ = std::move(o.cache_);
    o.cache_.clear();
  }
  return *this;
}

Connection::~Connection() { close(); }

// Statements are finalized before the handle is closed, as sqlite3_close_v2 would otherwise keep
// the database open until the last one is gone. A second call finds nothing to do, which also
// covers moved-from objects.
void Connection::close() {
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  cache_.clear();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

// Runs several statements separated by semicolons, without bound values, and drops any rows. The
// separate error text is freed unread because from_connection takes the message from the
// connection.
Status Connection::execute_script(const std::string& sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
  if (err) sqlite3_free(err);
  if (rc != SQLITE_OK) return SqlError::from_connection(db_, rc);
  return utils::ok_status();
}

Result<sqlite3_stmt*> Connection::prepare(const std::string& sql) {
  // The key is the exact SQL text, so queries that differ in bound values share a statement while
  // a change of spacing makes a new one. The cache owns the statement; callers must not finalize
  // it.
  auto it = cache_.find(sql);
  if (it != cache_.end()) return it->second;
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                              &tail);
  if (rc != SQLITE_OK) return SqlError::from_connection(db_, rc);
  // Blank or comment-only text prepares without error but yields no statement.
  if (!stmt) return SqlError::protocol("empty statement");
  // SQLite compiles the first statement only and points `tail` at the rest. Spaces and semicolons
  // may follow; "SELECT 1; SELECT 2" is refused, as the second part would be silently ignored.
  if (tail && *tail) {
    std::string_view rest(tail);
    if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
      sqlite3_finalize(stmt);
      return SqlError::protocol("a query with bound values holds more than one statement");
    }
  }
  // There is no order of use to pick a victim from, so a full cache is emptied at once: the 101st
  // distinct text finalizes the other 100 and is then stored alone. Statement pointers given out
  // earlier are dead after this.
  if (cache_.size() >= kStatementCacheSize) {
    for (auto& [s, st] : cache_) sqlite3_finalize(st);
    cache_.clear();
  }
  cache_.emplace(sql, stmt);
  return stmt;
}

// Common path of all bound queries. `on_row` returns false to stop early; `changes` may be null
// when the count is not wanted.
template <class F>
Status Connection::run(const Query& q, F&& on_row, uint64_t* changes) {
  auto prepared = prepare(q.sql());
  if (!prepared.ok()) return std::move(prepared).error();
  sqlite3_stmt* stmt = *prepared;
  // Runs on every way out, including bind errors. The reset lets SQLite release the locks of a
  // half-read statement, and clearing the bindings keeps old values out of the next use of the
  // cached statement.
  struct Reset {
    sqlite3_stmt* s;
    ~Reset() { sqlite3_reset(s); sqlite3_clear_bindings(s); }
  } reset{stmt};

  int want = sqlite3_bind_parameter_count(stmt);
  // SQLite would treat a missing value as NULL without complaint, so the counts must agree: two
  // placeholders and one value give "statement takes 2 values, 1 were bound".
  if (static_cast<size_t>(want) != q.binds().size()) {
    return SqlError::protocol("statement takes " + std::to_string(want) + " values, " +
                              std::to_string(q.binds().size()) + " were bound");
  }
  for (int i = 0; i < want; ++i) {
    const Value& v = q.binds()[static_cast<size_t>(i)];
    int rc = SQLITE_OK;
    switch (v.index()) {
      // SQLite numbers parameters from 1, the binds vector from 0.
      case 0: rc = sqlite3_bind_null(stmt, i + 1); break;
      case 1: rc = sqlite3_bind_int64(stmt, i + 1, std::get<int64_t>(v)); break;
      case 2: rc = sqlite3_bind_double(stmt, i + 1, std::get<double>(v)); break;
      case 3: {
        const auto& s = std::get<std::string>(v);
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so the statement does not depend on the
        // query's memory. The explicit size keeps NUL characters inside a text.
        rc = sqlite3_bind_text64(stmt, i + 1, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      }
      default: {
        const auto& b = std::get<Blob>(v).bytes;
        rc = sqlite3_bind_blob64(stmt, i + 1, b.data(), b.size(), SQLITE_TRANSIENT);
        break;
      }
    }
    if (rc != SQLITE_OK) return SqlError::from_connection(db_, rc);
  }

  std::shared_ptr<std::vector<std::string>> names;
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return SqlError::from_connection(db_, rc);
    // Built at the first row and shared by the rest, so a thousand copied rows hold one list of
    // names. A result without rows never builds it.
    if (!names) {
      int n = sqlite3_column_count(stmt);
      names = std::make_shared<std::vector<std::string>>();
      names->reserve(static_cast<size_t>(n));
      for (int c = 0; c < n; ++c) {
        const char* nm = sqlite3_column_name(stmt, c);
        names->emplace_back(nm ? nm : "");
      }
    }
    if (!on_row(stmt, names)) break;
  }
  // Has to be read right after the statement, on the same connection, since the next change
  // overwrites the count.
  if (changes) *changes = static_cast<uint64_t>(sqlite3_changes64(db_));
  return utils::ok_status();
}

namespace {

using Names = std::shared_ptr<std::vector<std::string>>;

// The statement's current row, copied out.
Row copy_row(sqlite3_stmt* stmt, std::shared_ptr<const std::vector<std::string>> names) {
  int n = sqlite3_column_count(stmt);
  std::vector<Value> values;
  values.reserve(static_cast<size_t>(n));
  for (int c = 0; c < n; ++c) {
    // The type is asked before the value is read, because SQLite's conversions can make a later
    // type query meaningless.
    switch (sqlite3_column_type(stmt, c)) {
      case SQLITE_INTEGER: values.emplace_back(int64_t{sqlite3_column_int64(stmt, c)}); break;
      case SQLITE_FLOAT: values.emplace_back(sqlite3_column_double(stmt, c)); break;
      case SQLITE_TEXT: {
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
        // The length is taken after the text pointer: sqlite3_column_text may convert the value,
        // and the byte count must describe the converted form.
        int len = sqlite3_column_bytes(stmt, c);
        values.emplace_back(std::in_place_type<std::string>, p ? p : "", static_cast<size_t>(len));
        break;
      }
      case SQLITE_BLOB: {
        auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt, c));
        int len = sqlite3_column_bytes(stmt, c);
        // SQLite gives a null pointer for a zero-length blob; with len = 0 the range is empty and
        // so is the vector.
        values.emplace_back(Blob{std::vector<uint8_t>(p, p + len)});
        break;
      }
      default: values.emplace_back(Null{}); break;
    }
  }
  return Row(std::move(names), std::move(values));
}

}  // namespace

// The copy shares the names and owns its values, so it stays usable after the statement steps on.
Row RowView::row() const { return copy_row(stmt_, names_); }

Result<std::optional<int64_t>> RowView::opt_i64_at(size_t i, std::string_view name) const {
  // Also catches kNoColumn, so callers may pass on the result of column_index unchecked.
  if (i >= names_->size()) return SqlError::column_not_found(name);
  int c = static_cast<int>(i);
  int type = sqlite3_column_type(stmt_, c);
  if (type == SQLITE_NULL) return std::optional<int64_t>{};
  if (type == SQLITE_INTEGER) return std::optional<int64_t>(sqlite3_column_int64(stmt_, c));
  return mismatch_kind(name, "i64", kind_index(type));
}

Result<std::optional<uint32_t>> RowView::opt_u32_at(size_t i, std::string_view name) const {
  auto v = opt_i64_at(i, name);
  if (!v.ok()) return std::move(v).error();
  if (!*v) return std::optional<uint32_t>{};
  if (**v < 0 || **v > int64_t{std::numeric_limits<uint32_t>::max()}) return out_of_range(name);
  return std::optional<uint32_t>(static_cast<uint32_t>(**v));
}

// The view points into SQLite's memory and ends with the next step or reset of the statement; copy
// the text to keep it.
Result<std::optional<std::string_view>> RowView::opt_text_view_at(size_t i, std::string_view name) const {
  if (i >= names_->size()) return SqlError::column_not_found(name);
  int c = static_cast<int>(i);
  int type = sqlite3_column_type(stmt_, c);
  if (type == SQLITE_NULL) return std::optional<std::string_view>{};
  if (type != SQLITE_TEXT) return mismatch_kind(name, "String", kind_index(type));
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, c));
  int len = sqlite3_column_bytes(stmt_, c);
  if (!p) return std::optional<std::string_view>(std::string_view());
  return std::optional<std::string_view>(std::string_view(p, static_cast<size_t>(len)));
}

Result<uint64_t> Connection::execute(const Query& q) {
  uint64_t changes = 0;
  // Returning true drains statements that produce rows, so they run to completion.
  auto st = run(q, [](sqlite3_stmt*, const Names&) { return true; }, &changes);
  if (!st.ok()) return std::move(st).error();
  return changes;
}

Result<std::vector<Row>> Connection::fetch_all(const Query& q) {
  std::vector<Row> rows;
  auto st = run(q, [&](sqlite3_stmt* stmt, const Names& names) {
    rows.push_back(copy_row(stmt, names));
    return true;
  }, nullptr);
  if (!st.ok()) return std::move(st).error();
  return rows;
}

Result<std::optional<Row>> Connection::fetch_optional(const Query& q) {
  std::optional<Row> row;
  auto st = run(q, [&](sqlite3_stmt* stmt, const Names& names) {
    row.emplace(copy_row(stmt, names));
    // Stops after the first row; further rows are neither computed nor reported.
    return false;
  }, nullptr);
  if (!st.ok()) return std::move(st).error();
  return row;
}

// The RowView is valid only during the call. Rows already handed over are not taken back when a
// later step fails.
Status Connection::for_each(const Query& q, const std::function<bool(const RowView&)>& on_row) {
  return run(q, [&](sqlite3_stmt* stmt, const Names& names) { return on_row(RowView(stmt, names)); }, nullptr);
}

Result<Row> Connection::fetch_one(const Query& q) {
  auto r = fetch_optional(q);
  if (!r.ok()) return std::move(r).error();
  if (!*r) return SqlError::row_not_found();
  return std::move(**r);
}

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
// False means a transaction is open on this connection, which is how the pool and
// Transaction::rollback detect one.
bool Connection::autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

// ---- pool -----------------------------------------------------------------

namespace detail {

// `created` stays with the connection over all its loans and drives the lifetime limit;
// `idle_since` starts anew at each return.
struct Idle {
  std::unique_ptr<Connection> conn;
  Clock::time_point created;
  Clock::time_point idle_since;
};

// Held by shared_ptr from the pools and the lent connections, so a connection can still be handed
// back after the last Pool is gone. `mu` guards idle, size, waiters and next_waiter.
struct PoolState {
  ConnectOptions connect;
  PoolOptions options;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Idle> idle;
  size_t size = 0;  // lent + idle + being opened
  // Tickets in order of arrival; the front one is served next. A list lets a waiter erase its own
  // entry from the middle without disturbing the positions others hold.
  std::list<uint64_t> waiters;
  uint64_t next_waiter = 0;

  void release(std::unique_ptr<Connection> conn, Clock::time_point created) {
    // A connection handed back inside a transaction is rolled back first.
    if (conn && !conn->autocommit()) {
      (void)conn->execute_script("ROLLBACK");
      // If the rollback did not end the transaction, the connection is closed, and that happens
      // before the lock is taken.
      if (!conn->autocommit()) conn.reset();
    }
    std::lock_guard lock(mu);
    if (conn) {
      // Returns go to the back, so the front has been idle longest; acquire relies on this order.
      idle.push_back(Idle{std::move(conn), created, Clock::now()});
    } else {
      // The slot of a dropped connection is given up, or the pool would count it forever and lend
      // fewer.
      --size;
    }
    // All waiters are woken because only the front one may proceed, and notify_one might pick
    // another.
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
  // With no slot at all, acquire could do nothing but time out.
  if (options.max_connections == 0) return SqlError::configuration("max_connections must be at least 1");
  auto s = std::make_shared<detail::PoolState>();
  s->connect = std::move(connect);
  s->options = options;
  Pool pool(s);
  // Opens one connection now so that a bad path or setting shows up here. It returns to the idle
  // list when this function ends.
  auto first = pool.acquire();
  if (!first.ok()) return std::move(first).error();
  return pool;
}

Result<PooledConnection> Pool::acquire() const {
  auto& s = *state_;
  // One deadline covers the whole wait, however often the thread is woken.
  auto deadline = Clock::now() + s.options.acquire_timeout;
  std::unique_lock lock(s.mu);
  uint64_t me = s.next_waiter++;
  auto pos = s.waiters.insert(s.waiters.end(), me);
  for (;;) {
    if (s.waiters.front() == me) {
      // Drop idle connections past their idle time or lifetime.
      auto now = Clock::now();
      // Works from the longest idle entry and stops at the first that is within both limits. Each
      // one dropped frees a slot for opening a new connection below.
      while (!s.idle.empty()) {
        detail::Idle& front = s.idle.front();
        bool expired = now - front.idle_since >= s.options.idle_timeout ||
                       now - front.created >= s.options.max_lifetime;
        if (!expired) break;
        s.idle.pop_front();
        --s.size;
      }
      if (!s.idle.empty()) {
        // The most recently used connection is lent first, so surplus ones age at the front and
        // expire. `size` is unchanged, as lent connections still count.
        detail::Idle it = std::move(s.idle.back());
        s.idle.pop_back();
        s.waiters.erase(pos);
        // Another ticket may now be at the front, and its thread has to wake to notice.
        s.cv.notify_all();
        lock.unlock();
        if (s.options.test_before_acquire && !it.conn->autocommit()) {
          (void)it.conn->execute_script("ROLLBACK");
        }
        return PooledConnection(state_, std::move(it.conn), it.created);
      }
      if (s.size < s.options.max_connections) {
        // The slot is reserved before unlocking. With a limit of 4 and size 3, a second thread
        // arriving during the open sees 4 and waits.
        ++s.size;
        s.waiters.erase(pos);
        s.cv.notify_all();
        lock.unlock();
        auto c = Connection::open(s.connect);
        if (!c.ok()) {
          // The open ran without the lock, so it is taken again to return the reserved slot and
          // let a waiter try.
          std::lock_guard relock(s.mu);
          --s.size;
          s.cv.notify_all();
          return std::move(c).error();
        }
        return PooledConnection(state_, std::make_unique<Connection>(std::move(c).value()), Clock::now());
      }
    }
    if (s.cv.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() >= deadline) {
      // The ticket must go, or once at the front it would block those behind it.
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

// The connection is borrowed for this one call, so consecutive calls may run on different ones.
// Work that depends on the same connection, such as last_insert_rowid or a transaction, needs
// acquire or begin.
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

// The connection stays lent while the callback runs; a callback that uses the pool itself needs a
// second one.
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
// Read without the lock, as the options do not change after connect.
uint32_t Pool::max_connections() const { return state_->options.max_connections; }

// ---- transactions ---------------------------------------------------------

Result<Transaction> Transaction::begin(PooledConnection conn) {
  // If this fails, `conn` goes back to the pool as the function returns.
  auto st = conn->execute_script("BEGIN");
  if (!st.ok()) return std::move(st).error();
  return Transaction(std::move(conn));
}

Transaction::Transaction(Transaction&& o) noexcept : conn_(std::move(o.conn_)), open_(o.open_) {
  // Moving from an optional leaves it engaged, so it is emptied explicitly; with open_ false as
  // well, the source's destructor rolls nothing back.
  o.conn_.reset();
  o.open_ = false;
}

Transaction::~Transaction() {
  // A destructor cannot report failure. Should the rollback fail, the pool tries again when conn_
  // is handed back and drops the connection if it is still inside the transaction.
  if (open_ && conn_) (void)rollback();
}

Status Transaction::commit() {
  if (!open_ || !conn_) return SqlError::protocol("transaction already ended");
  auto st = (*conn_)->execute_script("COMMIT");
  if (!st.ok()) {
    // A failed COMMIT may leave the transaction open; end it here.
    (void)rollback();
    // The caller gets the error of the COMMIT, not that of the rollback.
    return st;
  }
  open_ = false;
  return st;
}

Status Transaction::rollback() {
  if (!open_ || !conn_) return utils::ok_status();
  // Cleared first, so the transaction counts as ended whatever happens below; a repeated rollback
  // succeeds and does nothing, while a later commit is an error.
  open_ = false;
  // SQLite rolls back by itself after some errors, such as a full disk, and a ROLLBACK without an
  // open transaction would then fail.
  if ((*conn_)->autocommit()) return utils::ok_status();
  return (*conn_)->execute_script("ROLLBACK");
}

}  // namespace db
