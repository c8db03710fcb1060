// Transactions that roll back unless committed.
#include "db/sql.hpp"
#include "db/sql_internal.hpp"

#include <sqlite3.h>

namespace db {

// ---- transactions ---------------------------------------------------------

Result<Transaction> Transaction::begin(PooledConnection conn) {
  // Every transaction here writes: take the write lock at once, so that a
  // busy catalog is waited for instead of failing when a read turns into a
  // write after another connection has committed.
  auto st = conn->execute_script("BEGIN IMMEDIATE");
  if (!st.ok()) return std::move(st).error();
  return Transaction(std::move(conn));
}

Transaction::Transaction(Transaction&& o) noexcept : conn_(std::move(o.conn_)), open_(o.open_) {
  o.conn_.reset();
  o.open_ = false;
}

Transaction::~Transaction() {
  if (open_ && conn_) (void)rollback();
}

Status Transaction::commit() {
  if (!open_ || !conn_) return SqlError::protocol("transaction already ended");
  auto st = (*conn_)->execute_script("COMMIT");
  if (!st.ok()) {
    // A failed COMMIT may leave the transaction open; end it here.
    (void)rollback();
    return st;
  }
  open_ = false;
  return st;
}

Status Transaction::rollback() {
  if (!open_ || !conn_) return utils::ok_status();
  open_ = false;
  if ((*conn_)->autocommit()) return utils::ok_status();
  return (*conn_)->execute_script("ROLLBACK");
}

}  // namespace db
