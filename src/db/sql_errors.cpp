// The error values of the SQL layer.
#include "db/sql.hpp"
#include "db/sql_internal.hpp"

#include <sqlite3.h>

#include <atomic>
#include <string>

namespace db {

namespace {
// Set by database() or note_corruption() and never put back to false, so one corrupt result marks
// the whole process until it exits.
std::atomic<bool> corruption{false};
}  // namespace

bool corruption_met() { return corruption.load(); }
void note_corruption() { corruption.store(true); }

// ---- errors ---------------------------------------------------------------

Error SqlError::database(int code, const std::string& message) {
  // The low byte of an extended code is its primary code, so the variants count as corruption too:
  // 267 (SQLITE_CORRUPT_VTAB) & 0xff is 11, SQLITE_CORRUPT.
  if ((code & 0xff) == SQLITE_CORRUPT) corruption.store(true);
  return Error::with_debug("error returned from database: (code: " + std::to_string(code) + ") " + message,
                           "Database(SqliteError { code: " + std::to_string(code) +
                               ", message: " + utils::debug_quoted(message) + " })");
}

// Must run before another call on `conn`, since SQLite keeps only the code and message of the
// latest one. With a null `conn`, both come from `rc`.
Error SqlError::from_connection(sqlite3* conn, int rc) {
  int code = conn ? sqlite3_extended_errcode(conn) : rc;
  // The connection may hold no failure of its own; `rc`, the code the caller saw, is then reported
  // instead of a success code.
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

// The debug form quotes the name twice, once as the column's name and once more as the string
// value of `index`; the message quotes it once.
Error SqlError::column_decode(std::string_view name, const std::string& cause) {
  std::string n(name);
  return Error::with_debug("error occurred while decoding column " + utils::debug_quoted(n) + ": " + cause,
                           "ColumnDecode { index: " + utils::debug_quoted(utils::debug_quoted(n)) +
                               ", source: " + utils::debug_quoted(cause) + " }");
}

Error SqlError::configuration(const std::string& message) {
  return Error::with_debug("error with configuration: " + message,
                           "Configuration(" + utils::debug_quoted(message) + ")");
}

Error SqlError::protocol(const std::string& message) {
  return Error::with_debug("encountered unexpected or invalid data: " + message,
                           "Protocol(" + utils::debug_quoted(message) + ")");
}

namespace sql_detail {

// Kind names by the index of Value's alternatives.
const char* kind_name_at(size_t index) {
  // The order must stay that of Value's alternatives and of kind_index(). Index 4 and anything
  // above it give "BLOB".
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
  // SQLITE_NULL is 5 in SQLite but index 0 here, so it takes the default branch.
  switch (type) {
    case SQLITE_INTEGER: return 1;
    case SQLITE_FLOAT: return 2;
    case SQLITE_TEXT: return 3;
    case SQLITE_BLOB: return 4;
    default: return 0;
  }
}

}  // namespace sql_detail

const char* kind_name(const Value& v) { return sql_detail::kind_name_at(v.index()); }

}  // namespace db
