#include "db/insert.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <sqlite3.h>

#include "db/columns.hpp"
#include "db/db.hpp"
#include "base/log.hpp"

namespace db {

namespace {

constexpr const char* kLog = "Korvel::db";

// The exif and iptc columns that may become SQL text: the fixed rows of the
// column table, nothing else.
const std::set<std::string>& columns_of(ColumnTable table) {
  static const auto build = [](ColumnTable t) {
    std::set<std::string> s;
    for (const MetadataColumn& c : kMetadataColumns)
      if (c.table == t) s.emplace(c.column);
    return s;
  };
  static const std::set<std::string> exif = build(ColumnTable::Exif);
  static const std::set<std::string> iptc = build(ColumnTable::Iptc);
  return table == ColumnTable::Exif ? exif : iptc;
}

// One insert of every column of the table, in a fixed order: prepared once
// per connection whatever columns a file has. An absent column is bound
// NULL, which is what the column holds when it is left out (no exif or
// iptc column has a default).
struct FixedInsert {
  std::string sql;
  std::unordered_map<std::string, std::size_t> position;
};
const FixedInsert& fixed_insert(const char* table, const std::set<std::string>& allowed) {
  static const auto build = [](const char* t, const std::set<std::string>& cols) {
    FixedInsert f;
    f.sql = std::string("INSERT INTO ") + t + " (";
    for (const auto& c : cols) {
      f.position.emplace(c, f.position.size());
      f.sql += c + ", ";
    }
    f.sql += "image_id) values (";
    for (std::size_t i = 0; i < cols.size(); ++i) f.sql += "?, ";
    f.sql += "?)";
    return f;
  };
  static const FixedInsert exif = build("exif", columns_of(ColumnTable::Exif));
  static const FixedInsert iptc = build("iptc", columns_of(ColumnTable::Iptc));
  return std::string_view(table) == "exif" ? exif : iptc;
}

// The pairs' values at the fixed insert's positions (none where a column
// is absent), or none when a column is unknown or repeated.
std::optional<std::vector<const std::string*>> fixed_values(const FixedInsert& fixed, const MetadataPairs& pairs) {
  std::vector<const std::string*> values(fixed.position.size(), nullptr);
  for (const auto& p : pairs) {
    auto at = fixed.position.find(p.column);
    if (at == fixed.position.end() || values[at->second]) return std::nullopt;
    values[at->second] = &p.value;
  }
  return values;
}

Status insert_pairs(const char* table, const std::set<std::string>& allowed, const MetadataPairs& pairs,
                    int64_t image_id, Transaction& tx) {
  const FixedInsert& fixed = fixed_insert(table, allowed);
  if (auto values = fixed_values(fixed, pairs)) {
    Query q(fixed.sql);
    for (const std::string* v : *values) v ? q.bind(*v) : q.bind(Null{});
    q.bind(image_id);
    auto r = tx.execute(q);
    if (!r.ok()) return r.error();
    return utils::ok_status();
  }
  // An unknown or repeated column: the statement below says so.
  Query q(std::string("INSERT INTO ") + table + " (");
  for (const auto& p : pairs) {
    if (!allowed.count(p.column)) return SqlError::protocol("unknown metadata column " + p.column);
    q.push_sql(p.column).push_sql(", ");
  }
  q.push_sql("image_id) values (");
  for (std::size_t i = 0; i < pairs.size(); ++i) q.push_sql("?, ");
  q.push_sql("?)");
  for (const auto& p : pairs) q.bind(p.value);
  q.bind(image_id);
  auto r = tx.execute(q);
  if (!r.ok()) return r.error();
  return utils::ok_status();
}

// The exif and iptc rows of a batch's files, held until the batch is
// committed and then written many to a statement: a statement that adds
// many rows keeps its cursors on the tables' 60-odd indexes open from one
// row to the next, where one statement per row opens and seeks each index
// anew. Only rows of the fixed columns are held; a file's iptc row goes in
// only when its exif row did, as when each file wrote its own.
struct HeldRow {
  int64_t image_id = 0;
  MetadataPairs pairs;
  std::vector<const std::string*> values;  // into `pairs`, at the fixed insert's positions; null: absent
};
struct HeldRows {
  std::vector<HeldRow> exif;
  std::vector<HeldRow> iptc;
  std::vector<std::string> paths;  // by file, for the log
  std::unordered_map<int64_t, std::size_t> file_of;  // image id -> index in `paths`
  bool empty() const { return exif.empty() && iptc.empty(); }
  void clear() {
    exif.clear();
    iptc.clear();
    paths.clear();
    file_of.clear();
  }
};

// One file's exif and iptc rows and its image row's values, built from its
// metadata before the writer takes the file (on the reader threads), so
// that the writer only binds them. Moved, never copied: the values point
// into the pairs.
struct FileRows {
  FileRows() = default;
  FileRows(FileRows&&) = default;
  FileRows& operator=(FileRows&&) = default;
  FileRows(const FileRows&) = delete;
  FileRows& operator=(const FileRows&) = delete;

  std::string capture_time;
  uint32_t rating = 0;
  MetadataPairs exif;  // with the date columns
  MetadataPairs iptc;
  // A file whose tags were read but that has no iptc block has no iptc
  // row; one whose tags could not be read has an empty one.
  bool with_iptc = false;
  // The values at the fixed inserts' positions; none when a column is
  // unknown or repeated (such rows are written alone, and the insert then
  // says which).
  std::optional<std::vector<const std::string*>> exif_values;
  std::optional<std::vector<const std::string*>> iptc_values;
};

FileRows file_rows(const fs_helpers::LibraryFile& file, FileMetadata meta) {
  FileRows rows;
  rows.capture_time = capture_time_of(meta, file);
  rows.rating = rating_of(meta);
  rows.with_iptc = !meta.exif || meta.iptc;
  if (meta.exif) {
    rows.exif = std::move(*meta.exif);
    if (meta.iptc) rows.iptc = std::move(*meta.iptc);
  }
  add_datetime_data_to_exif(rows.exif, file, rows.capture_time);
  rows.exif_values = fixed_values(fixed_insert("exif", columns_of(ColumnTable::Exif)), rows.exif);
  if (rows.with_iptc) rows.iptc_values = fixed_values(fixed_insert("iptc", columns_of(ColumnTable::Iptc)), rows.iptc);
  return rows;
}

HeldRow held_row(int64_t image_id, MetadataPairs pairs, std::vector<const std::string*> values) {
  // The values point into the pairs' elements, which a move keeps in place.
  return HeldRow{image_id, std::move(pairs), std::move(values)};
}

// "INSERT INTO t (cols..., image_id) values (...), (...)" for `rows` rows.
const std::string& multi_row_sql(const char* table, std::size_t rows) {
  static std::mutex mu;
  static std::map<std::pair<std::string, std::size_t>, std::string> made;
  std::lock_guard lock(mu);
  auto key = std::make_pair(std::string(table), rows);
  auto it = made.find(key);
  if (it != made.end()) return it->second;
  const FixedInsert& fixed = fixed_insert(table, columns_of(std::string_view(table) == "exif" ? ColumnTable::Exif
                                                                                           : ColumnTable::Iptc));
  const std::string& one = fixed.sql;
  const std::size_t values_at = one.rfind(" values (");
  std::string sql = one.substr(0, values_at) + " values ";
  const std::string tuple = one.substr(values_at + 8);
  for (std::size_t i = 0; i < rows; ++i) sql += (i ? ", " : "") + tuple;
  return made.emplace(key, std::move(sql)).first->second;
}

// Binds the rows' values in place from placeholder 1 on; they outlive the
// statement's run.
int bind_rows(sqlite3_stmt* stmt, const std::vector<const HeldRow*>& rows) {
  int at = 1;
  for (const HeldRow* row : rows) {
    for (const std::string* v : row->values) {
      int rc = v ? sqlite3_bind_text(stmt, at, v->data(), static_cast<int>(v->size()), SQLITE_STATIC)
                 : sqlite3_bind_null(stmt, at);
      if (rc != SQLITE_OK) return rc;
      ++at;
    }
    if (int rc = sqlite3_bind_int64(stmt, at++, row->image_id); rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

// Rows per statement: few statement texts (each is prepared once per
// connection), the largest first.
constexpr std::size_t kRowsPerStatement[] = {64, 16, 4, 1};

// Writes the held rows of `table`. A statement that fails is taken back by
// SQLite and its rows are written one by one, so that only the failing
// rows are missing (logged, the file itself stays added), their image ids
// in `failed`. An error means the transaction is gone.
Status write_held(Transaction& tx, const char* table, const std::vector<HeldRow>& rows, const HeldRows& held,
                  std::unordered_set<int64_t>& failed) {
  const FixedInsert& fixed = fixed_insert(table, columns_of(std::string_view(table) == "exif" ? ColumnTable::Exif
                                                                                           : ColumnTable::Iptc));
  std::size_t at = 0;
  while (at < rows.size()) {
    std::vector<const HeldRow*> chunk;
    for (std::size_t k : kRowsPerStatement) {
      if (rows.size() - at < k) continue;
      for (std::size_t i = 0; i < k; ++i)
        if (!failed.count(rows[at + i].image_id)) chunk.push_back(&rows[at + i]);
      at += k;
      break;
    }
    if (chunk.empty()) continue;
    auto done = tx.conn().execute_bound(multi_row_sql(table, chunk.size()),
                                        [&](sqlite3_stmt* stmt) { return bind_rows(stmt, chunk); });
    if (done.ok()) continue;
    if (tx.conn().autocommit()) return done.error();
    for (const HeldRow* r : chunk) {
      auto alone = tx.conn().execute_bound(fixed.sql, [&](sqlite3_stmt* stmt) { return bind_rows(stmt, {r}); });
      if (alone.ok()) continue;
      if (tx.conn().autocommit()) return alone.error();
      auto file = held.file_of.find(r->image_id);
      logging::warn(kLog, "Error inserting exif info " +
                              utils::debug_quoted(file == held.file_of.end() ? std::string() : held.paths[file->second]) +
                              " " + alone.error().debug);
      failed.insert(r->image_id);
    }
  }
  return utils::ok_status();
}

Status write_held(Transaction& tx, HeldRows& held) {
  std::unordered_set<int64_t> failed;
  auto exif = write_held(tx, "exif", held.exif, held, failed);
  if (exif.ok()) exif = write_held(tx, "iptc", held.iptc, held, failed);
  held.clear();
  return exif;
}

// The image id of a file the catalog holds, none for a file it does not
// hold; a library_file row without an image row is the row-not-found error.
Result<std::optional<int64_t>> catalog_image_id(Connection& conn, const std::string& image_path) {
  Query q(
      "Select library_file.id as library_file_id, image.id as id from library_file left join image on "
      "image.library_file_id = library_file.id where library_file.image_path=?");
  q.bind(image_path);
  auto row = conn.fetch_optional(q);
  if (!row.ok()) return row.error();
  if (!*row) return std::optional<int64_t>{};
  auto id = (*row)->opt_i64("id");
  if (!id.ok()) return id.error();
  if (!*id) return SqlError::row_not_found();
  return std::optional<int64_t>(**id);
}

// Metadata read ahead of the writer by a few threads, each file once, in
// input order. The writer takes each file's metadata with `take`.
class MetadataReaders {
 public:
  MetadataReaders(const std::vector<const fs_helpers::LibraryFile*>& files, unsigned threads)
      : files_(files), slots_(files.size()), ready_(files.size(), 0) {
    for (unsigned t = 0; t < threads; ++t) threads_.emplace_back([this] { run(); });
  }
  ~MetadataReaders() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  // Waits until the metadata of file `i` is read, at most until `deadline`
  // when one is given; false when the deadline passed first.
  bool wait(std::size_t i, std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(mu_);
    auto done = [&] { return ready_[i] != 0; };
    if (!deadline) {
      cv_.wait(lock, done);
      return true;
    }
    return cv_.wait_until(lock, *deadline, done);
  }
  FileRows take(std::size_t i) {
    wait(i, std::nullopt);
    std::lock_guard lock(mu_);
    taken_ = i + 1;
    cv_.notify_all();
    return std::move(slots_[i]);
  }

 private:
  // Readers stay at most this many files ahead of the writer, so a long
  // list holds little metadata at once.
  static constexpr std::size_t kWindow = 512;

  void run() {
    for (;;) {
      std::size_t i;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || next_ >= files_.size() || next_ < taken_ + kWindow; });
        if (stop_ || next_ >= files_.size()) return;
        i = next_++;
      }
      FileRows meta = file_rows(*files_[i], read_file_metadata(files_[i]->image_path));
      {
        std::lock_guard lock(mu_);
        slots_[i] = std::move(meta);
        ready_[i] = 1;
      }
      cv_.notify_all();
    }
  }

  const std::vector<const fs_helpers::LibraryFile*>& files_;
  std::vector<FileRows> slots_;
  std::vector<char> ready_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t next_ = 0;
  std::size_t taken_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

unsigned reader_count(const InsertOptions& options, std::size_t files) {
  unsigned n = options.reader_threads;
  if (n == 0) n = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  return static_cast<unsigned>(std::min<std::size_t>(n, files));
}

}  // namespace

// Checkpoints of the write-ahead log on a thread and a connection of their
// own, asked for by a writer's commits: the writer goes on with its next
// batch while the pages of the last are copied into the catalog file. A
// PASSIVE checkpoint neither waits for the writer nor holds it up, and once
// it has copied every frame the writer starts the log from its beginning
// again. The last checkpoint runs when the checkpointer is dropped.
class WalCheckpointer {
 public:
  WalCheckpointer() : thread_([this] { run(); }) {}
  ~WalCheckpointer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // Installs the checkpointer on the writer's connection for one
  // transaction in place of its automatic checkpoints, which `uninstall`
  // gives back as they were. A connection that checkpoints nothing by
  // itself is left so. False when nothing was installed.
  bool install(Connection& conn) {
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
  void uninstall(Connection& conn) { sqlite3_wal_autocheckpoint(conn.raw(), static_cast<int>(*threshold_)); }

 private:
  // The log starts again from its beginning only when a write transaction
  // begins after a checkpoint has copied all of it, and the writer begins
  // its next batch at once: a checkpoint beside it never wins that race.
  // So a log this many times the automatic threshold is checkpointed by the
  // writer itself, as it would be without this thread, and the log starts
  // again. By then the thread has copied most of the log, so the writer's
  // checkpoint has little left to copy, and the log stays bounded.
  static constexpr int64_t kWriterCheckpointsAt = 4;

  static int on_commit(void* self, sqlite3* conn, const char* db_name, int frames) {
    auto* c = static_cast<WalCheckpointer*>(self);
    if (frames >= *c->threshold_ * kWriterCheckpointsAt) {
      // After the thread's checkpoint under way, if one is: two at once
      // would have the writer's find the log busy and leave it growing.
      std::lock_guard one_at_a_time(c->checkpointing_);
      (void)sqlite3_wal_checkpoint_v2(conn, db_name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    } else if (frames >= *c->threshold_)
      c->request();
    return SQLITE_OK;
  }
  void request() {
    {
      std::lock_guard lock(mu_);
      wanted_ = true;
    }
    cv_.notify_one();
  }
  void run() {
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
  void checkpoint(std::optional<Connection>& conn, const std::string& path) {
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

  std::optional<int64_t> threshold_;  // the writer's own automatic threshold, in frames
  std::mutex checkpointing_;  // held by the checkpoint under way
  std::mutex mu_;
  std::condition_variable cv_;
  std::string path_;
  bool wanted_ = false;
  bool stop_ = false;
  std::thread thread_;
};

namespace {

// The open batch of one insert_images call: a transaction on the write
// pool's connection, committed when full or old enough. With a
// checkpointer, the log is checkpointed by it during the batch's
// transactions; the connection goes back with its own checkpoints.
class Batch {
 public:
  Batch(Pool pool, const InsertOptions& options, WalCheckpointer* checkpointer = nullptr)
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
    if (!cache_was_ && options_.cache_kib > 0) {
      // Many files a batch touch every index of the exif and iptc tables:
      // a page cache that holds them spares rereading pages per file.
      auto was = tx_->conn().fetch_one(Query("PRAGMA cache_size"));
      if (was.ok() && was->i64_at(0).ok() &&
          tx_->conn().execute_script("PRAGMA cache_size = -" + std::to_string(options_.cache_kib) + ";").ok())
        cache_was_ = *was->i64_at(0);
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
  // Gives the write connection its page cache size back, freeing the pages
  // the batches needed.
  void restore_cache() {
    if (!cache_was_) return;
    auto conn = pool_.acquire();
    if (conn.ok()) (void)(*conn)->execute_script("PRAGMA cache_size = " + std::to_string(*cache_was_) + ";");
    cache_was_.reset();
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
  InsertOptions options_;
  WalCheckpointer* checkpointer_ = nullptr;
  bool aside_ = false;  // the checkpointer is installed on the transaction's connection
  std::optional<Transaction> tx_;
  std::unordered_map<std::string, int64_t> folders_;
  std::chrono::steady_clock::time_point started_;
  std::size_t files_ = 0;
  std::optional<int64_t> cache_was_;
  HeldRows held_;
};

// Takes back the rows of one file that could not be added whole: its
// library_file row (none when `library_file_id` is none; nothing else hangs
// on it yet) and the folder rows added for it, deepest first. The batch's
// transaction stays open, with the other files' rows.
Status undo_file(Transaction& tx, std::optional<int64_t> library_file_id, const std::vector<int64_t>& folders) {
  if (library_file_id) {
    auto r = tx.execute(Query("DELETE FROM library_file WHERE id=?").bind(*library_file_id));
    if (!r.ok()) return r.error();
  }
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    auto r = tx.execute(Query("DELETE FROM folder WHERE id=?").bind(*it));
    if (!r.ok()) return r.error();
  }
  return utils::ok_status();
}

}  // namespace

Status insert_exif_data(const MetadataPairs& pairs, int64_t image_id, Transaction& tx) {
  return insert_pairs("exif", columns_of(ColumnTable::Exif), pairs, image_id, tx);
}

Status insert_iptc_data(const MetadataPairs& pairs, int64_t image_id, Transaction& tx) {
  return insert_pairs("iptc", columns_of(ColumnTable::Iptc), pairs, image_id, tx);
}

namespace {

// The folder chain; the ids of the rows it adds go to `added`, top down.
Result<std::optional<int64_t>> insert_folder(Transaction& tx, const std::string& folder_path,
                                             std::vector<int64_t>* added) {
  std::string path;
  std::optional<int64_t> parent;
  for (const auto& part : std::filesystem::path(folder_path)) {
    std::string name = part.native();
    if (name.empty()) continue;  // a trailing separator
    if (!path.empty() && path != "/") path += "/";
    path += name;
    Query look("Select id from folder where path=?");
    look.bind(path);
    auto row = tx.conn().fetch_optional(look);
    if (!row.ok()) return row.error();
    if (*row) {
      auto id = (*row)->i64_at(0);
      if (!id.ok()) return id.error();
      parent = *id;
      continue;
    }
    Query ins("INSERT into folder (name, path, parent_id) values (?, ?, ?)");
    ins.bind(name).bind(path).bind_opt(parent);
    auto done = tx.execute(ins);
    if (!done.ok()) return done.error();
    parent = tx->last_insert_rowid();
    if (added) added->push_back(*parent);
  }
  return parent;
}

}  // namespace

Result<std::optional<int64_t>> insert_folder(Transaction& tx, const std::string& folder_path) {
  return insert_folder(tx, folder_path, nullptr);
}

namespace {

Result<int64_t> insert_library_file_row(Transaction& tx, const fs_helpers::LibraryFile& file,
                                        std::optional<int64_t> folder_id) {
  Query q(
      "INSERT INTO library_file (folder_id, original_file_name, base_name, extension, file_created_time, "
      "file_modified_time, image_path, source_image_path) values (?, ?, ?, ?, ?, ?, ?, ?)");
  q.bind_opt(folder_id)
      .bind(file.original_file_name)
      .bind(file.base_name)
      .bind(file.extension)
      .bind(file.file_created_time)
      .bind(file.file_modified_time)
      .bind(file.image_path)
      .bind(file.source_image_path);
  auto r = tx.execute(q);
  if (!r.ok()) return r.error();
  return tx->last_insert_rowid();
}

// The folder step and the library_file row, with the batch's folder ids;
// the folder rows added for this file go to `added`.
Result<int64_t> insert_library_file(Transaction& tx, const fs_helpers::LibraryFile& file,
                                    std::unordered_map<std::string, int64_t>& folders,
                                    std::vector<int64_t>* added) {
  std::optional<int64_t> folder_id;
  if (auto it = folders.find(file.parent_path); it != folders.end()) {
    folder_id = it->second;
  } else {
    // The write pool has one connection and this transaction holds it, so
    // the folder rows it sees are every committed row and its own.
    auto chain = insert_folder(tx, file.parent_path, added);
    if (!chain.ok()) {
      logging::warn(kLog, "Error inserting folder " + chain.error().debug);
      return chain.error();
    }
    folder_id = *chain;
    if (folder_id) folders.emplace(file.parent_path, *folder_id);
  }
  return insert_library_file_row(tx, file, folder_id);
}

}  // namespace

Result<int64_t> insert_library_file(Transaction& tx, const fs_helpers::LibraryFile& file) {
  std::unordered_map<std::string, int64_t> none;
  return insert_library_file(tx, file, none, nullptr);
}

Status insert_exif_and_iptc_to_db(Transaction& tx, int64_t image_id, const fs_helpers::LibraryFile& file,
                                  const FileMetadata& meta, const std::string& capture_time) {
  if (meta.exif) {
    MetadataPairs pairs = *meta.exif;
    add_datetime_data_to_exif(pairs, file, capture_time);
    auto written = insert_exif_data(pairs, image_id, tx);
    if (!written.ok()) return written;
    if (!meta.iptc) return utils::ok_status();
    return insert_iptc_data(*meta.iptc, image_id, tx);
  }
  MetadataPairs pairs;
  add_datetime_data_to_exif(pairs, file, capture_time);
  auto written = insert_exif_data(pairs, image_id, tx);
  if (!written.ok()) return written;
  return insert_iptc_data({}, image_id, tx);
}

Status insert_exif_and_iptc_to_db(Transaction& tx, int64_t image_id, const fs_helpers::LibraryFile& file) {
  FileMetadata meta = read_file_metadata(file.image_path);
  return insert_exif_and_iptc_to_db(tx, image_id, file, meta, capture_time_of(meta, file));
}

namespace {

// The file's exif and iptc rows, held in the batch; written at once when a
// row has a column outside the fixed table (the insert then says which).
Status hold_exif_and_iptc(Batch& batch, int64_t image_id, const fs_helpers::LibraryFile& file, FileRows& rows) {
  if (!rows.exif_values || (rows.with_iptc && !rows.iptc_values)) {
    auto written = insert_exif_data(rows.exif, image_id, batch.tx());
    if (!written.ok() || !rows.with_iptc) return written;
    return insert_iptc_data(rows.iptc, image_id, batch.tx());
  }
  HeldRows& held = batch.held();
  held.file_of.emplace(image_id, held.paths.size());
  held.paths.push_back(file.image_path);
  held.exif.push_back(held_row(image_id, std::move(rows.exif), std::move(*rows.exif_values)));
  if (rows.with_iptc) held.iptc.push_back(held_row(image_id, std::move(rows.iptc), std::move(*rows.iptc_values)));
  return utils::ok_status();
}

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
Written write_file(Batch& batch, const fs_helpers::LibraryFile& file, FileRows& rows) {
  using Kind = Written::Kind;
  if (!batch.open()) {
    auto begun = batch.begin();
    if (!begun.ok()) return {Kind::Lost, 0, begun.error()};
  }
  Transaction& tx = batch.tx();

  // Another caller may have added the file since the caller last looked.
  auto found = catalog_image_id(tx.conn(), file.image_path);
  if (!found.ok()) {
    batch.rollback();
    return {Kind::Lost, 0, found.error()};
  }
  if (*found) return {Kind::Found, **found, std::nullopt};

  std::vector<int64_t> new_folders;
  auto lib_id = insert_library_file(tx, file, batch.folders(), &new_folders);
  if (!lib_id.ok()) {
    logging::warn(kLog, "Error trying to insert library file " + lib_id.error().debug);
    if (batch.lost()) return {Kind::Lost, 0, lib_id.error()};
    batch.folders().clear();  // the folder rows of this file are gone
    auto undone = undo_file(tx, std::nullopt, new_folders);
    if (!undone.ok()) {
      batch.rollback();
      return {Kind::Lost, 0, undone.error()};
    }
    return {Kind::Skipped, 0, lib_id.error()};
  }

  Query img("INSERT INTO image (library_file_id, capture_time, rating) values (?, ?, ?)");
  img.bind(*lib_id).bind(rows.capture_time).bind(rows.rating);
  auto inserted = tx.execute(img);
  if (!inserted.ok()) {
    if (batch.lost()) return {Kind::Lost, 0, inserted.error()};
    batch.folders().clear();
    auto undone = undo_file(tx, *lib_id, new_folders);
    if (!undone.ok()) {
      batch.rollback();
      return {Kind::Lost, 0, undone.error()};
    }
    return {Kind::Failed, 0, inserted.error()};
  }
  int64_t image_id = tx->last_insert_rowid();

  auto written = hold_exif_and_iptc(batch, image_id, file, rows);
  if (!written.ok()) {
    logging::warn(kLog,
                  "Error inserting exif info " + utils::debug_quoted(file.image_path) + " " + written.error().debug);
    if (batch.lost()) return {Kind::Lost, 0, written.error()};
  }
  return {Kind::Added, image_id, std::nullopt};
}

}  // namespace

Result<std::vector<ImageIdPath>> insert_images(const std::vector<fs_helpers::LibraryFile>& files,
                                               const InsertOptions& options) {
  std::vector<ImageIdPath> out;
  if (files.empty()) return out;
  Pool read = get_read_pool();
  Pool write = get_write_pool(std::nullopt);

  // Which files the catalog holds already: those cost a lookup and no read.
  enum class Kind { New, Known, Broken };
  struct Entry {
    Kind kind = Kind::New;
    int64_t id = 0;
    std::optional<Error> error;
    std::size_t slot = 0;
  };
  std::vector<Entry> entries(files.size());
  std::vector<const fs_helpers::LibraryFile*> to_read;
  {
    auto conn = read.acquire();
    for (std::size_t i = 0; i < files.size(); ++i) {
      // A failed lookup counts as a new file; the writer looks again.
      if (conn.ok()) {
        auto found = catalog_image_id(**conn, files[i].image_path);
        if (!found.ok()) {
          if (found.error().debug == SqlError::row_not_found().debug) {
            entries[i].kind = Kind::Broken;
            entries[i].error = found.error();
            continue;
          }
        } else if (*found) {
          entries[i].kind = Kind::Known;
          entries[i].id = **found;
          continue;
        }
      }
      entries[i].slot = to_read.size();
      to_read.push_back(&files[i]);
    }
  }

  std::optional<MetadataReaders> readers;
  if (!to_read.empty()) readers.emplace(to_read, reader_count(options, to_read.size()));

  std::optional<WalCheckpointer> checkpointer;
  if (options.checkpoint_aside) checkpointer.emplace();
  Batch batch(write, options, checkpointer ? &*checkpointer : nullptr);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const fs_helpers::LibraryFile& file = files[i];
    Entry& e = entries[i];
    if (e.kind == Kind::Known) {
      out.emplace_back(e.id, file.image_path);
      continue;
    }
    if (e.kind == Kind::Broken) {
      auto committed = batch.commit();
      if (!committed.ok()) return committed.error();
      return *e.error;
    }

    // No transaction waits long on a file read: a batch whose time is up
    // while the next file is still being read is committed first.
    if (batch.open() && !readers->wait(e.slot, batch.deadline())) {
      auto committed = batch.commit();
      if (!committed.ok()) return committed.error();
    }
    FileRows rows = readers->take(e.slot);
    Written w = write_file(batch, file, rows);
    switch (w.kind) {
      case Written::Kind::Found:
        out.emplace_back(w.id, file.image_path);
        continue;
      case Written::Kind::Skipped:
        continue;
      case Written::Kind::Lost:
        return *w.error;
      case Written::Kind::Failed: {
        auto committed = batch.commit();
        if (!committed.ok()) return committed.error();
        return *w.error;
      }
      case Written::Kind::Added:
        break;
    }
    out.emplace_back(w.id, file.image_path);
    if (batch.count_file()) {
      auto committed = batch.commit();
      if (!committed.ok()) return committed.error();
    }
  }
  auto committed = batch.commit();
  if (!committed.ok()) return committed.error();
  return out;
}


struct InsertStream::Entry {
  std::size_t tag = 0;
  std::optional<fs_helpers::LibraryFile> file;  // none: passed through
  bool droppable = false;
  bool ready = false;    // read (or nothing to read)
  bool dropped = false;  // let go unread
  FileRows rows;
};

InsertStream::InsertStream(OnDone on_done, const InsertOptions& options, std::function<bool()> dropping)
    : on_done_(std::move(on_done)), options_(options), dropping_(std::move(dropping)) {
  unsigned n = options_.reader_threads;
  if (n == 0) n = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  for (unsigned i = 0; i < n; ++i) readers_.emplace_back([this] { read_loop(); });
  if (options_.checkpoint_aside) checkpointer_ = std::make_unique<WalCheckpointer>();
  writer_ = std::thread([this] { write_loop(); });
}

InsertStream::~InsertStream() {
  finish();
  checkpointer_.reset();  // the last checkpoint, once every commit is reported
}

void InsertStream::insert(std::size_t tag, fs_helpers::LibraryFile file, bool droppable) {
  auto e = std::make_shared<Entry>();
  e->tag = tag;
  e->file = std::move(file);
  e->droppable = droppable;
  {
    std::unique_lock lock(mu_);
    space_cv_.wait(lock, [&] { return queue_.size() < kWindow; });
    queue_.push_back(e);
    unread_.push_back(std::move(e));
  }
  unread_cv_.notify_one();
}

void InsertStream::pass(std::size_t tag) {
  auto e = std::make_shared<Entry>();
  e->tag = tag;
  e->ready = true;
  {
    std::unique_lock lock(mu_);
    space_cv_.wait(lock, [&] { return queue_.size() < kWindow; });
    queue_.push_back(std::move(e));
  }
  ready_cv_.notify_one();
}

void InsertStream::finish() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  unread_cv_.notify_all();
  ready_cv_.notify_all();
  for (auto& t : readers_)
    if (t.joinable()) t.join();
  if (writer_.joinable()) writer_.join();
}

void InsertStream::read_loop() {
  for (;;) {
    std::shared_ptr<Entry> e;
    {
      std::unique_lock lock(mu_);
      unread_cv_.wait(lock, [&] { return closing_ || !unread_.empty(); });
      if (unread_.empty()) return;
      e = std::move(unread_.front());
      unread_.pop_front();
    }
    const bool drop = e->droppable && dropping_ && dropping_();
    FileRows rows;
    if (!drop) rows = file_rows(*e->file, read_file_metadata(e->file->image_path));
    bool front;
    {
      std::lock_guard lock(mu_);
      e->rows = std::move(rows);
      e->dropped = drop;
      e->ready = true;
      front = !queue_.empty() && queue_.front() == e;
    }
    if (front) ready_cv_.notify_one();
  }
}

void InsertStream::write_loop() {
  using Kind = InsertDone::Kind;
  Batch batch(get_write_pool(std::nullopt), options_, checkpointer_.get());
  // Outcomes not handed over yet; the Added ones of the open batch are
  // `in_batch` (their positions), and become Failed if it is lost.
  std::vector<InsertDone> pending;
  std::vector<std::size_t> in_batch;
  std::unordered_set<int64_t> batch_ids;
  auto group_started = std::chrono::steady_clock::now();

  auto fail_batch = [&](const Error& error) {
    for (std::size_t i : in_batch) {
      pending[i].kind = Kind::Failed;
      pending[i].image = {};
      pending[i].error = error;
    }
    in_batch.clear();
    batch_ids.clear();
  };
  auto deliver = [&] {
    if (batch.open()) {
      auto committed = batch.commit();
      if (!committed.ok()) {
        logging::warn(kLog, "Error committing added files " + committed.error().debug);
        fail_batch(committed.error());
      }
    }
    in_batch.clear();
    batch_ids.clear();
    if (pending.empty()) return;
    std::vector<InsertDone> out;
    out.swap(pending);
    on_done_(std::move(out));
  };

  std::deque<std::shared_ptr<Entry>> taken;
  for (;;) {
    if (taken.empty()) {
      std::unique_lock lock(mu_);
      auto go = [&] { return (!queue_.empty() && queue_.front()->ready) || (closing_ && queue_.empty()); };
      // Nothing waits long to be handed over: a group whose time is up
      // while the next file is still being read (or none has come) is
      // committed and reported first.
      if (!pending.empty()) {
        if (!ready_cv_.wait_until(lock, group_started + options_.batch_time, go)) {
          lock.unlock();
          deliver();
          continue;
        }
      } else {
        ready_cv_.wait(lock, go);
      }
      if (queue_.empty()) break;  // closing, and every file is done
      // Every file read so far at the front, in one go.
      while (!queue_.empty() && queue_.front()->ready) {
        taken.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      lock.unlock();
      space_cv_.notify_all();
    }
    std::shared_ptr<Entry> e = std::move(taken.front());
    taken.pop_front();

    if (pending.empty()) group_started = std::chrono::steady_clock::now();
    if (!e->file) {
      pending.push_back({e->tag, Kind::Passed, {}, std::nullopt});
    } else if (e->dropped || (e->droppable && dropping_ && dropping_())) {
      if (pending.empty()) continue;
    } else {
      Written w = write_file(batch, *e->file, e->rows);
      switch (w.kind) {
        case Written::Kind::Added:
          in_batch.push_back(pending.size());
          batch_ids.insert(w.id);
          pending.push_back({e->tag, Kind::Added, {w.id, e->file->image_path}, std::nullopt});
          break;
        case Written::Kind::Found:
          // Found in rows of this very batch, it stands or falls with it.
          if (batch_ids.count(w.id)) in_batch.push_back(pending.size());
          pending.push_back({e->tag, Kind::Added, {w.id, e->file->image_path}, std::nullopt});
          break;
        case Written::Kind::Skipped:
          pending.push_back({e->tag, Kind::Skipped, {}, w.error});
          break;
        case Written::Kind::Failed:
          pending.push_back({e->tag, Kind::Failed, {}, w.error});
          break;
        case Written::Kind::Lost:
          fail_batch(*w.error);
          pending.push_back({e->tag, Kind::Failed, {}, w.error});
          break;
      }
    }
    if (pending.size() >= options_.batch_files ||
        std::chrono::steady_clock::now() >= group_started + options_.batch_time)
      deliver();
  }
  deliver();
  batch.restore_cache();
}

}  // namespace db
