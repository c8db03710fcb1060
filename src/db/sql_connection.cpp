// Connections: opening, statements with bound values, rows stepped in place.
#include "db/sql.hpp"
#include "db/sql_write_turns.hpp"
#include "db/sql_internal.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>

namespace db {

using namespace sql_detail;
using Clock = std::chrono::steady_clock;

// ---- connections ----------------------------------------------------------

namespace {
// Upper bound on prepared statements per connection. Reaching it empties the whole cache in
// prepare, so texts that differ only in their number of placeholders each take a place of their
// own.
constexpr size_t kStatementCacheSize = 100;

// SQLite keeps memory statistics by default, under one process-wide lock
// taken by every allocation of every connection: a long list pays it twice
// per row. Nothing here reads those statistics, so they are switched off
// before the library starts (once it has started, the call is refused and
// changes nothing).
//
// A statement that changes many rows inside a transaction (a batch's exif
// and iptc rows, many to a statement) keeps the pages it changes in a
// journal of its own, to take itself back alone should it fail half way.
// SQLite writes that journal to a temporary file once it passes 64 KiB: an
// ingest of small photos wrote several times the catalog's size that way.
// Up to 16 MiB it stays in memory.
constexpr int kStatementJournalInMemory = 16 << 20;

// sqlite3_config works only before the library initialises, and the first sqlite3_open_v2
// initialises it, so open calls this first. call_once makes threads that open their first
// connections together wait until both settings are made.
void configure_sqlite_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, kStatementJournalInMemory);
  });
}
}  // namespace

Result<Connection> Connection::open(const ConnectOptions& o) {
  // c_str() ends at the first NUL, so without this check SQLite would open a file with a shorter
  // name than the one asked for.
  if (o.path.find('\0') != std::string::npos) return SqlError::configuration("path holds a NUL character");
  configure_sqlite_once();
  // NOMUTEX drops SQLite's own lock on the connection, which is why one connection must not be
  // used by two threads at a time.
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
    // SQLite usually hands back a handle even when opening fails. The message is read from it
    // first, then the handle is closed; closing a null handle does nothing.
    Error e = SqlError::from_connection(raw, rc);
    sqlite3_close_v2(raw);
    return e;
  }
  sqlite3_extended_result_codes(raw, 1);
  // From here `c` owns the handle, so each early return below closes it through the destructor.
  Connection c(raw);
  c.busy_->timeout = o.busy_timeout;
  // The busy wait is in place before the setup script runs, since a journal mode change may itself
  // have to wait for a lock.
  c.busy_->install(raw);
  std::string setup;
  if (o.foreign_keys) setup += "PRAGMA foreign_keys = ON;";
  if (o.journal_mode) {
    std::string mode = *o.journal_mode;
    // Only the fixed journal modes become SQL text.
    static const char* kModes[] = {"DELETE", "TRUNCATE", "PERSIST", "MEMORY", "WAL", "OFF"};
    bool known = std::any_of(std::begin(kModes), std::end(kModes), [&](const char* m) { return mode == m; });
    if (!known) return SqlError::configuration("unknown journal mode " + mode);
    setup += "PRAGMA journal_mode = " + mode + ";";
  }
  if (o.max_page_count) setup += "PRAGMA max_page_count = " + std::to_string(*o.max_page_count) + ";";
  if (!setup.empty()) {
    auto st = c.execute_script(setup);
    if (!st.ok()) return std::move(st).error();
  }
  // Read after the setup script. Should the read fail, the field keeps its initial -2000 and
  // opening still succeeds.
  if (auto size = c.fetch_one(Query("PRAGMA cache_size")); size.ok() && size->i64_at(0).ok())
    c.configured_cache_size_ = *size->i64_at(0);
  return c;
}

Connection::Connection(sqlite3* db) : db_(db), busy_(std::make_unique<BusyWait>()) {}

// The moved-from object is left with a null handle, no statements and no busy_, so it may only be
// destroyed or assigned to. The BusyWait itself stays at the same address, because only the
// pointer to it moves.
Connection::Connection(Connection&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)),
      cache_(std::move(o.cache_)),
      busy_(std::move(o.busy_)),
      configured_cache_size_(o.configured_cache_size_) {
  o.cache_.clear();
}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    // The old handle is closed while its own BusyWait still exists; only then is busy_ replaced.
    close();
    db_ = std::exchange(o.db_, nullptr);
    cache_ = std::move(o.cache_);
    o.cache_.clear();
    busy_ = std::move(o.busy_);
    configured_cache_size_ = o.configured_cache_size_;
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  // Statements are finalized before the handle is closed, because sqlite3_close_v2 keeps a
  // connection alive for as long as it has unfinalized statements.
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  cache_.clear();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
  // busy_ is null in a moved-from connection, whose destructor also comes through here.
  if (busy_) busy_->settle();
}

// sqlite3_exec stops at the first statement that fails. Those before it keep their effect unless
// the script opened a transaction itself.
Status Connection::execute_script(const std::string& sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
  busy_->settle();
  // The separate message copy is not used, as from_connection reads the connection's own, but it
  // is allocated by SQLite and must be freed here.
  if (err) sqlite3_free(err);
  if (rc != SQLITE_OK) return SqlError::from_connection(db_, rc);
  return utils::ok_status();
}

// Looks the statement up by its exact text and compiles it on a miss. The cache owns the result:
// callers must not finalize it, and it stays valid only until a later miss finds the cache full.
Result<sqlite3_stmt*> Connection::prepare(const std::string& sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end()) return it->second;
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
  busy_->settle();
  if (rc != SQLITE_OK) return SqlError::from_connection(db_, rc);
  // SQLite reports success with a null statement for text that holds only blanks or comments.
  if (!stmt) return SqlError::protocol("empty statement");
  if (tail && *tail) {
    std::string_view rest(tail);
    // SQLite compiles the first statement and points `tail` at what follows. "SELECT 1; " leaves a
    // blank and passes; "SELECT 1; SELECT 2" is refused, where otherwise the second part would be
    // silently ignored.
    if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
      sqlite3_finalize(stmt);
      return SqlError::protocol("a query with bound values holds more than one statement");
    }
  }
  if (cache_.size() >= kStatementCacheSize) {
    // With 100 texts held, the 101st clears them all. The new statement is not in the map yet, so
    // it survives.
    for (auto& [s, st] : cache_) sqlite3_finalize(st);
    cache_.clear();
  }
  cache_.emplace(sql, stmt);
  return stmt;
}

namespace {

// Leaves a cached statement ready for its next use, however the use ends.
struct StatementReset {
  sqlite3_stmt* s;
  ~StatementReset() {
    // The reset ends the statement's hold on its locks, also when rows were left unread. Its
    // return code is ignored because it only repeats the failure of the last step.
    sqlite3_reset(s);
    // A reset keeps the bound values. Clearing them frees SQLite's copies and drops pointers bound
    // SQLITE_STATIC, whose memory may be gone after the call.
    sqlite3_clear_bindings(s);
  }
};

}  // namespace

// The shared path of execute and the fetching methods: prepare, bind, then step until done, an
// error, or `on_row` returning false. The callback sees the live statement and must copy whatever
// it wants to keep.
template <class F>
Status Connection::run(const Query& q, F&& on_row, uint64_t* changes) {
  auto prepared = prepare(q.sql());
  if (!prepared.ok()) return std::move(prepared).error();
  sqlite3_stmt* stmt = *prepared;
  const StatementReset reset{stmt};

  int want = sqlite3_bind_parameter_count(stmt);
  // SQLite treats an unbound placeholder as NULL, so a missing value would otherwise go unnoticed.
  // "id in (?, ?)" with one value fails here with "takes 2 values, 1 were bound".
  if (static_cast<size_t>(want) != q.binds().size()) {
    return SqlError::protocol("statement takes " + std::to_string(want) + " values, " +
                              std::to_string(q.binds().size()) + " were bound");
  }
  for (int i = 0; i < want; ++i) {
    const Value& v = q.binds()[static_cast<size_t>(i)];
    int rc = SQLITE_OK;
    // The cases follow the order of alternatives in Value: Null 0, int64_t 1, double 2, string 3,
    // and Blob as the default. Placeholders count from 1, hence i + 1.
    switch (v.index()) {
      case 0: rc = sqlite3_bind_null(stmt, i + 1); break;
      case 1: rc = sqlite3_bind_int64(stmt, i + 1, std::get<int64_t>(v)); break;
      case 2: rc = sqlite3_bind_double(stmt, i + 1, std::get<double>(v)); break;
      case 3: {
        const auto& s = std::get<std::string>(v);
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
    busy_->settle();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return SqlError::from_connection(db_, rc);
    // Names are built on the first row and shared by all rows of the statement; a result without
    // rows never builds them.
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
  // Only execute passes a pointer here. The count leaves out rows changed by triggers or foreign
  // key actions.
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
    // The type is that of the stored value, not of the column's declaration, so it can differ from
    // row to row.
    switch (sqlite3_column_type(stmt, c)) {
      case SQLITE_INTEGER: values.emplace_back(int64_t{sqlite3_column_int64(stmt, c)}); break;
      case SQLITE_FLOAT: values.emplace_back(sqlite3_column_double(stmt, c)); break;
      case SQLITE_TEXT: {
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
        // The length is asked for after the text pointer, since fetching the text may convert it
        // and change its size. Using the length keeps NUL characters inside the text.
        int len = sqlite3_column_bytes(stmt, c);
        values.emplace_back(std::in_place_type<std::string>, p ? p : "", static_cast<size_t>(len));
        break;
      }
      case SQLITE_BLOB: {
        // A zero-length blob comes back as a null pointer with length 0, which gives an empty Blob
        // and not Null.
        auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt, c));
        int len = sqlite3_column_bytes(stmt, c);
        values.emplace_back(Blob{std::vector<uint8_t>(p, p + len)});
        break;
      }
      default: values.emplace_back(Null{}); break;
    }
  }
  return Row(std::move(names), std::move(values));
}

}  // namespace

// The Row shares the names and owns its values, so it may outlive the callback.
Row RowView::row() const { return copy_row(stmt_, names_); }

Result<std::optional<int64_t>> RowView::opt_i64_at(size_t i, std::string_view name) const {
  // kNoColumn is the largest size_t, so it fails this test too. The test must precede the cast,
  // which would turn it into -1.
  if (i >= names_->size()) return SqlError::column_not_found(name);
  int c = static_cast<int>(i);
  int type = sqlite3_column_type(stmt_, c);
  if (type == SQLITE_NULL) return std::optional<int64_t>{};
  if (type == SQLITE_INTEGER) return std::optional<int64_t>(sqlite3_column_int64(stmt_, c));
  // Nothing is converted: a text "12" or a real 3.0 is an error here, not a number.
  return mismatch_kind(name, "i64", kind_index(type));
}

Result<std::optional<uint32_t>> RowView::opt_u32_at(size_t i, std::string_view name) const {
  auto v = opt_i64_at(i, name);
  if (!v.ok()) return std::move(v).error();
  if (!*v) return std::optional<uint32_t>{};
  // The outer star opens the Result, the inner one the optional. The comparison is made in 64
  // bits: 4294967295 passes, while 4294967296 and -1 fail instead of wrapping.
  if (**v < 0 || **v > int64_t{std::numeric_limits<uint32_t>::max()}) return out_of_range(name);
  return std::optional<uint32_t>(static_cast<uint32_t>(**v));
}

Result<std::optional<std::string_view>> RowView::opt_text_view_at(size_t i, std::string_view name) const {
  if (i >= names_->size()) return SqlError::column_not_found(name);
  int c = static_cast<int>(i);
  int type = sqlite3_column_type(stmt_, c);
  if (type == SQLITE_NULL) return std::optional<std::string_view>{};
  if (type != SQLITE_TEXT) return mismatch_kind(name, "String", kind_index(type));
  // The view points into memory that SQLite owns and reuses at the next step or reset.
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, c));
  int len = sqlite3_column_bytes(stmt_, c);
  if (!p) return std::optional<std::string_view>(std::string_view());
  return std::optional<std::string_view>(std::string_view(p, static_cast<size_t>(len)));
}

// The callback accepts and discards each row, so a statement that returns rows is still stepped to
// its end.
Result<uint64_t> Connection::execute(const Query& q) {
  uint64_t changes = 0;
  auto st = run(
      q, [](sqlite3_stmt*, const Names&) { return true; }, &changes);
  if (!st.ok()) return std::move(st).error();
  return changes;
}

// If a step fails half way, the rows gathered so far are dropped and only the error is returned.
Result<std::vector<Row>> Connection::fetch_all(const Query& q) {
  std::vector<Row> rows;
  auto st = run(
      q,
      [&](sqlite3_stmt* stmt, const Names& names) {
        rows.push_back(copy_row(stmt, names));
        return true;
      },
      nullptr);
  if (!st.ok()) return std::move(st).error();
  return rows;
}

Result<std::optional<Row>> Connection::fetch_optional(const Query& q) {
  std::optional<Row> row;
  auto st = run(
      q,
      [&](sqlite3_stmt* stmt, const Names& names) {
        row.emplace(copy_row(stmt, names));
        // Stops after the first row; the reset in run abandons the rest.
        return false;
      },
      nullptr);
  if (!st.ok()) return std::move(st).error();
  return row;
}

// Stopping early through `on_row` still gives an ok status, so a caller that must tell the two
// apart has to record it.
Status Connection::for_each(const Query& q, const std::function<bool(const RowView&)>& on_row) {
  return run(
      q, [&](sqlite3_stmt* stmt, const Names& names) { return on_row(RowView(stmt, names)); }, nullptr);
}

Result<Row> Connection::fetch_one(const Query& q) {
  auto r = fetch_optional(q);
  if (!r.ok()) return std::move(r).error();
  if (!*r) return SqlError::row_not_found();
  return std::move(**r);
}

// Unlike run, this does not compare the number of values with the placeholders: one that `bind`
// skips is NULL. The reset guard exists before `bind` is called, so a half-finished binding is
// cleared as well.
Result<uint64_t> Connection::execute_bound(const std::string& sql, const std::function<int(sqlite3_stmt*)>& bind) {
  auto prepared = prepare(sql);
  if (!prepared.ok()) return std::move(prepared).error();
  sqlite3_stmt* stmt = *prepared;
  const StatementReset reset{stmt};
  if (int rc = bind(stmt); rc != SQLITE_OK) return SqlError::from_connection(db_, rc);
  for (;;) {
    int rc = sqlite3_step(stmt);
    busy_->settle();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return SqlError::from_connection(db_, rc);
  }
  return static_cast<uint64_t>(sqlite3_changes64(db_));
}

// Zero when this connection has not inserted a row yet.
int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
// SQLite also returns to autocommit by itself when certain errors, such as a full disk, make it
// roll back the whole transaction.
bool Connection::autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

}  // namespace db
