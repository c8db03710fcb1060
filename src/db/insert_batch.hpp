// The batch transaction in which a writer adds files, one file at a time,
// each whole or not at all.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/insert_rows.hpp"
#include "db/sql.hpp"
#include "db/wal_checkpointer.hpp"
#include "fs_helpers/fs_helpers.hpp"

namespace db {

struct BatchOptions {
  // A batch of added files is committed when it holds this many files or
  // has been open this long, whichever comes first.
  std::size_t batch_files = 256;
  std::chrono::milliseconds batch_time{100};
  // The page cache of the write connection while files are added, in KiB;
  // 0 leaves it as it is.
  unsigned cache_kib = 0;
  // The write-ahead log is checkpointed on a thread of its own while files
  // are added, not by the writer after its commits (each commit is as
  // durable as before), and once more when the call or stream ends. The
  // write connection keeps its own automatic checkpoints outside the
  // batches' transactions.
  bool checkpoint_aside = false;
};

// The open batch of a writer that adds files: a transaction on the write
// pool's connection, committed when full or old enough. With a
// checkpointer, the log is checkpointed by it during the batch's
// transactions; the connection goes back with its own checkpoints.
class Batch {
 public:
  Batch(Pool pool, const BatchOptions& options, WalCheckpointer* checkpointer = nullptr)
      : pool_(std::move(pool)), options_(options), checkpointer_(checkpointer) {}
  ~Batch() { rollback(); }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  bool open() const { return tx_.has_value(); }
  Status begin() {
    auto tx = pool_.begin();
    if (!tx.ok()) return tx.error();
    tx_.emplace(std::move(*tx));
    if (checkpointer_) aside_ = checkpointer_->install(tx_->conn());
    if (options_.cache_kib > 0 && !enlarged(tx_->conn())) {
      // Many files a batch touch every index of the exif and iptc tables:
      // a page cache that holds them spares rereading pages per file.
      // The size given back is the connection's own, not the one it has
      // now: another batch may have enlarged it and not given it back yet.
      if (tx_->conn().execute_script("PRAGMA cache_size = -" + std::to_string(options_.cache_kib) + ";").ok())
        enlarged_.push_back({&tx_->conn(), tx_->conn().configured_cache_size()});
    }
    folders_.clear();
    started_ = std::chrono::steady_clock::now();
    files_ = 0;
    return utils::ok_status();
  }
  Status commit() {
    if (!tx_) return utils::ok_status();
    auto held = write_held(*tx_, held_);
    if (!held.ok()) {
      rollback();
      return held;
    }
    auto st = tx_->commit();
    release();
    return st;
  }
  void rollback() {
    held_.clear();
    if (tx_) (void)tx_->rollback();
    release();
  }
  // The exif and iptc rows written at the commit.
  HeldRows& held() { return held_; }
  Transaction& tx() { return *tx_; }
  // Gives each connection that the batches enlarged its page cache size
  // back, freeing the pages they needed: that connection and no other of
  // the pool, waited for while it is lent. One closed since took its pages
  // with it.
  void restore_cache() {
    for (const auto& e : enlarged_) {
      const std::string restore = "PRAGMA cache_size = " + std::to_string(e.size_was) + ";";
      if (tx_ && &tx_->conn() == e.conn) {
        (void)tx_->conn().execute_script(restore);
        continue;
      }
      auto conn = pool_.acquire_same(e.conn);
      if (conn.ok() && *conn) (void)(**conn)->execute_script(restore);
    }
    enlarged_.clear();
  }
  // True when SQLite has rolled the batch back by itself after a failure
  // (a full disk, an I/O error): its files are not in the catalog, so the
  // call must fail. The batch is ended.
  bool lost() {
    if (!tx_ || !tx_->conn().autocommit()) return false;
    rollback();
    return true;
  }
  // Folder ids found or added in this batch, by path. Valid only while the
  // batch's transaction holds the write connection.
  std::unordered_map<std::string, int64_t>& folders() { return folders_; }
  std::chrono::steady_clock::time_point deadline() const { return started_ + options_.batch_time; }
  // Counts a file and says whether the batch is due.
  bool count_file() {
    ++files_;
    return files_ >= options_.batch_files || std::chrono::steady_clock::now() >= deadline();
  }

 private:
  // Gives the connection back to the pool, with its own checkpoints.
  void release() {
    if (tx_ && aside_) checkpointer_->uninstall(tx_->conn());
    aside_ = false;
    tx_.reset();
  }

  Pool pool_;
  BatchOptions options_;
  WalCheckpointer* checkpointer_ = nullptr;
  bool aside_ = false;  // the checkpointer is installed on the transaction's connection
  std::optional<Transaction> tx_;
  std::unordered_map<std::string, int64_t> folders_;
  std::chrono::steady_clock::time_point started_;
  std::size_t files_ = 0;
  // The connections whose page cache the batches enlarged, with the size
  // each had.
  struct Enlarged {
    const Connection* conn;
    int64_t size_was;
  };
  bool enlarged(const Connection& conn) const {
    for (const auto& e : enlarged_)
      if (e.conn == &conn) return true;
    return false;
  }
  std::vector<Enlarged> enlarged_;
  HeldRows held_;
};

// What writing one file did.
struct Written {
  enum class Kind {
    Added,    // its rows are in the batch; `id` is its image
    Found,    // the catalog held it already; `id` is its image
    Skipped,  // its folder or library_file row could not be written; nothing of it stays
    Failed,   // its image row could not be written; nothing of it stays, the batch goes on
    Lost,     // the batch is gone (rolled back) with this file: `error` says why
  };
  Kind kind = Kind::Added;
  int64_t id = 0;
  std::optional<Error> error;
};

// Writes one file whose metadata was read before into the batch, opening
// the batch when none is open. A file goes in whole or not at all: the
// batch's transaction makes a crash lose the whole uncommitted batch, and a
// file that fails half way has its rows taken back before the next file.
// With `follow_source`, a file that was moved and whose catalog row still
// names its old place (move_library_file) has that row follow it: Added,
// with the image it was.
Written write_file(Batch& batch, const fs_helpers::LibraryFile& file, FileRows& rows, bool follow_source = false);

}  // namespace db
