#include "db/insert_rows.hpp"

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <unordered_set>

#include <sqlite3.h>

#include "base/log.hpp"
#include "db/columns.hpp"
#include "db/db.hpp"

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

// Writes the held rows of `table`; the image ids of rows that failed go to
// `failed`.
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
      logging::warn(kLog,
                    "Error inserting exif info " +
                        utils::debug_quoted(file == held.file_of.end() ? std::string() : held.paths[file->second]) +
                        " " + alone.error().debug);
      failed.insert(r->image_id);
    }
  }
  return utils::ok_status();
}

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

}  // namespace

FileRows file_rows(const fs_helpers::LibraryFile& file, FileMetadata meta) {
  FileRows rows;
  rows.capture_time = capture_time_of(meta, file);
  rows.rating = rating_of(meta);
  rows.pixel_size = meta.pixel_size;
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

Status insert_exif_data(const MetadataPairs& pairs, int64_t image_id, Transaction& tx) {
  return insert_pairs("exif", columns_of(ColumnTable::Exif), pairs, image_id, tx);
}

Status insert_iptc_data(const MetadataPairs& pairs, int64_t image_id, Transaction& tx) {
  return insert_pairs("iptc", columns_of(ColumnTable::Iptc), pairs, image_id, tx);
}

Result<std::optional<int64_t>> insert_folder(Transaction& tx, const std::string& folder_path) {
  return insert_folder(tx, folder_path, nullptr);
}

namespace {

// The folder row of `folder_path`, from `folders` or made with its chain.
Result<std::optional<int64_t>> folder_of(Transaction& tx, const std::string& folder_path,
                                         std::unordered_map<std::string, int64_t>& folders,
                                         std::vector<int64_t>* added) {
  if (auto it = folders.find(folder_path); it != folders.end()) return std::optional<int64_t>{it->second};
  // The write pool has one connection and this transaction holds it, so
  // the folder rows it sees are every committed row and its own.
  auto chain = insert_folder(tx, folder_path, added);
  if (!chain.ok()) {
    logging::warn(kLog, "Error inserting folder " + chain.error().debug);
    return chain.error();
  }
  if (*chain) folders.emplace(folder_path, **chain);
  return *chain;
}

}  // namespace

Result<int64_t> insert_library_file(Transaction& tx, const fs_helpers::LibraryFile& file,
                                    std::unordered_map<std::string, int64_t>& folders, std::vector<int64_t>* added) {
  auto folder_id = folder_of(tx, file.parent_path, folders, added);
  if (!folder_id.ok()) return folder_id.error();
  return insert_library_file_row(tx, file, *folder_id);
}

Result<std::optional<int64_t>> move_library_file(Transaction& tx, const fs_helpers::LibraryFile& file,
                                                 std::unordered_map<std::string, int64_t>& folders,
                                                 std::vector<int64_t>* added) {
  if (file.source_image_path.empty() || file.source_image_path == file.image_path) return std::optional<int64_t>{};
  Query look(
      "select library_file.id, image.id from library_file join image on image.library_file_id = library_file.id "
      "where library_file.image_path=? order by image.id limit 1");
  look.bind(file.source_image_path);
  auto row = tx.conn().fetch_optional(look);
  if (!row.ok()) return row.error();
  if (!*row) return std::optional<int64_t>{};
  auto file_id = (*row)->i64_at(0);
  if (!file_id.ok()) return file_id.error();
  auto image_id = (*row)->i64_at(1);
  if (!image_id.ok()) return image_id.error();
  auto folder = folder_of(tx, file.parent_path, folders, added);
  if (!folder.ok()) return folder.error();
  const std::optional<int64_t> folder_id = *folder;
  // The names and times stay those of the row: they are the photo's, and
  // the move changed none of them.
  Query set("UPDATE library_file SET image_path=?, folder_id=? WHERE id=?");
  set.bind(file.image_path).bind_opt(folder_id).bind(*file_id);
  auto done = tx.execute(set);
  if (!done.ok()) return done.error();
  return std::optional<int64_t>{*image_id};
}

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

}  // namespace db
