#include "db/insert.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "db/columns.hpp"
#include "db/db.hpp"
#include "platform/log.hpp"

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

Status insert_pairs(const char* table, const std::set<std::string>& allowed, const MetadataPairs& pairs,
                    int64_t image_id, Transaction& tx) {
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
  FileMetadata take(std::size_t i) {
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
      FileMetadata meta = read_file_metadata(files_[i]->image_path);
      {
        std::lock_guard lock(mu_);
        slots_[i] = std::move(meta);
        ready_[i] = 1;
      }
      cv_.notify_all();
    }
  }

  const std::vector<const fs_helpers::LibraryFile*>& files_;
  std::vector<FileMetadata> slots_;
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

// The open batch of one insert_images call: a transaction on the write
// pool's connection, committed when full or old enough.
class Batch {
 public:
  Batch(Pool pool, const InsertOptions& options) : pool_(std::move(pool)), options_(options) {}

  bool open() const { return tx_.has_value(); }
  Status begin() {
    auto tx = pool_.begin();
    if (!tx.ok()) return tx.error();
    tx_.emplace(std::move(*tx));
    folders_.clear();
    started_ = std::chrono::steady_clock::now();
    files_ = 0;
    return utils::ok_status();
  }
  Status commit() {
    if (!tx_) return utils::ok_status();
    auto st = tx_->commit();
    tx_.reset();
    return st;
  }
  void rollback() {
    if (tx_) (void)tx_->rollback();
    tx_.reset();
  }
  Transaction& tx() { return *tx_; }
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
  Pool pool_;
  InsertOptions options_;
  std::optional<Transaction> tx_;
  std::unordered_map<std::string, int64_t> folders_;
  std::chrono::steady_clock::time_point started_;
  std::size_t files_ = 0;
};

// Runs a statement without bound values inside the transaction.
Status script(Transaction& tx, const char* sql) { return tx.conn().execute_script(sql); }

}  // namespace

Status insert_exif_data(const MetadataPairs& pairs, int64_t image_id, Transaction& tx) {
  return insert_pairs("exif", columns_of(ColumnTable::Exif), pairs, image_id, tx);
}

Status insert_iptc_data(const MetadataPairs& pairs, int64_t image_id, Transaction& tx) {
  return insert_pairs("iptc", columns_of(ColumnTable::Iptc), pairs, image_id, tx);
}

Result<std::optional<int64_t>> insert_folder(Transaction& tx, const std::string& folder_path) {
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
  }
  return parent;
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

// The folder step and the library_file row, with the batch's folder ids.
Result<int64_t> insert_library_file(Transaction& tx, const fs_helpers::LibraryFile& file,
                                    std::unordered_map<std::string, int64_t>& folders) {
  std::optional<int64_t> folder_id;
  if (auto it = folders.find(file.parent_path); it != folders.end()) {
    folder_id = it->second;
  } else {
    // The write pool has one connection and this transaction holds it, so
    // the folder rows it sees are every committed row and its own.
    auto chain = insert_folder(tx, file.parent_path);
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
  return insert_library_file(tx, file, none);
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

  Batch batch(write, options);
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
    FileMetadata meta = readers->take(e.slot);
    if (!batch.open()) {
      auto begun = batch.begin();
      if (!begun.ok()) return begun.error();
    }
    Transaction& tx = batch.tx();

    // Another caller may have added the file since the lookup above.
    auto found = catalog_image_id(tx.conn(), file.image_path);
    if (!found.ok()) {
      batch.rollback();
      return found.error();
    }
    if (*found) {
      out.emplace_back(**found, file.image_path);
      continue;
    }

    auto saved = script(tx, "SAVEPOINT korvel_file");
    if (!saved.ok()) {
      batch.rollback();
      return saved.error();
    }
    auto undo_file = [&] {
      (void)script(tx, "ROLLBACK TO korvel_file; RELEASE korvel_file");
      batch.folders().clear();  // folder rows of this file are gone with it
    };

    auto lib_id = insert_library_file(tx, file, batch.folders());
    if (!lib_id.ok()) {
      logging::warn(kLog, "Error trying to insert library file " + lib_id.error().debug);
      undo_file();
      continue;
    }

    std::string capture_time = capture_time_of(meta, file);
    Query img("INSERT INTO image (library_file_id, capture_time, rating) values (?, ?, ?)");
    img.bind(*lib_id).bind(capture_time).bind(rating_of(meta));
    auto inserted = tx.execute(img);
    if (!inserted.ok()) {
      undo_file();
      auto committed = batch.commit();
      if (!committed.ok()) return committed.error();
      return inserted.error();
    }
    int64_t image_id = tx->last_insert_rowid();

    auto written = insert_exif_and_iptc_to_db(tx, image_id, file, meta, capture_time);
    if (!written.ok())
      logging::warn(kLog,
                    "Error inserting exif info " + utils::debug_quoted(file.image_path) + " " + written.error().debug);

    auto released = script(tx, "RELEASE korvel_file");
    if (!released.ok()) {
      batch.rollback();
      return released.error();
    }
    out.emplace_back(image_id, file.image_path);
    if (batch.count_file()) {
      auto committed = batch.commit();
      if (!committed.ok()) return committed.error();
    }
  }
  auto committed = batch.commit();
  if (!committed.ok()) return committed.error();
  return out;
}

}  // namespace db
