#include "db/insert.hpp"

#include <filesystem>
#include <set>

#include "db/db.hpp"
#include "platform/log.hpp"

namespace db {

namespace {

constexpr const char* kLog = "Korvel::db";

// The exif and iptc columns that may become SQL text: the fixed key tables
// and the date columns, nothing else.
const std::set<std::string>& exif_columns() {
  static const std::set<std::string> cols = [] {
    std::set<std::string> s;
    for (const auto& row : exif_key_table()) s.insert(row.column);
    s.insert({"date_day", "date_month", "date_year"});
    return s;
  }();
  return cols;
}
const std::set<std::string>& iptc_columns() {
  static const std::set<std::string> cols = [] {
    std::set<std::string> s;
    for (const auto& [col, key] : iptc_key_table()) s.insert(col);
    return s;
  }();
  return cols;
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

// Where the step of finding a folder may look it up: committed rows only.
Result<Pool> short_lived_pool() {
  ConnectOptions c;
  c.path = get_db_path();
  c.create_if_missing = false;
  return Pool::connect(c, PoolOptions{});
}

}  // namespace

Status insert_exif_data(const MetadataPairs& pairs, int64_t image_id, Transaction& tx) {
  return insert_pairs("exif", exif_columns(), pairs, image_id, tx);
}

Status insert_iptc_data(const MetadataPairs& pairs, int64_t image_id, Transaction& tx) {
  return insert_pairs("iptc", iptc_columns(), pairs, image_id, tx);
}

Result<std::optional<int64_t>> insert_folder(Transaction& tx, const std::string& folder_path) {
  auto pool = short_lived_pool();
  if (!pool.ok()) return pool.error();
  std::string path;
  std::optional<int64_t> parent;
  for (const auto& part : std::filesystem::path(folder_path)) {
    std::string name = part.native();
    if (name.empty()) continue;  // a trailing separator
    if (!path.empty() && path != "/") path += "/";
    path += name;
    Query look("Select id from folder where path=?");
    look.bind(path);
    auto row = pool->fetch_optional(look);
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

Result<int64_t> insert_library_file(Transaction& tx, const fs_helpers::LibraryFile& file) {
  std::optional<int64_t> folder_id;
  auto found = get_folder_id(file.parent_path);
  if (found.ok()) {
    folder_id = *found;
  } else {
    auto chain = insert_folder(tx, file.parent_path);
    if (!chain.ok()) {
      logging::warn(kLog, "Error inserting folder " + chain.error().debug);
      return chain.error();
    }
    folder_id = *chain;
  }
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

Status insert_exif_and_iptc_to_db(Transaction& tx, int64_t image_id, const fs_helpers::LibraryFile& file) {
  auto exif = get_exif_from_path(file.image_path);
  if (exif.ok()) {
    MetadataPairs pairs = std::move(*exif);
    add_datetime_data_to_exif(pairs, file);
    auto written = insert_exif_data(pairs, image_id, tx);
    if (!written.ok()) return written;
    auto iptc = get_iptc_from_path(file.image_path);
    if (!iptc.ok()) return utils::ok_status();
    return insert_iptc_data(*iptc, image_id, tx);
  }
  MetadataPairs pairs;
  add_datetime_data_to_exif(pairs, file);
  auto written = insert_exif_data(pairs, image_id, tx);
  if (!written.ok()) return written;
  return insert_iptc_data({}, image_id, tx);
}

Result<std::vector<ImageIdPath>> insert_images(const std::vector<fs_helpers::LibraryFile>& files) {
  std::vector<ImageIdPath> out;
  if (files.empty()) return out;
  Pool read = get_read_pool();
  Pool write = get_write_pool(std::nullopt);

  for (const auto& file : files) {
    Query exists("Select * from library_file where image_path=?");
    exists.bind(file.image_path);
    auto existing = read.fetch_optional(exists);
    if (existing.ok() && *existing) {
      Query idq(
          "Select image.id as id from image left join library_file on image.library_file_id = library_file.id "
          "where library_file.image_path=?");
      idq.bind(file.image_path);
      auto row = read.fetch_one(idq);
      if (!row.ok()) return row.error();
      auto id = row->i64("id");
      if (!id.ok()) return id.error();
      out.emplace_back(*id, file.image_path);
      continue;
    }

    auto tx = write.begin();
    if (!tx.ok()) return tx.error();
    auto lib_id = insert_library_file(*tx, file);
    if (!lib_id.ok()) {
      logging::warn(kLog, "Error trying to insert library file " + lib_id.error().debug);
      (void)tx->rollback();
      continue;
    }

    auto created = get_created_time_from_meta(file.image_path);
    std::string capture_time = created.ok() ? *created : file.file_created_time;
    uint32_t rating = 0;
    if (auto r = get_rating_from_meta(file.image_path); r.ok()) rating = parse_rating_tag(*r).value_or(0);

    Query img("INSERT INTO image (library_file_id, capture_time, rating) values (?, ?, ?)");
    img.bind(*lib_id).bind(capture_time).bind(rating);
    auto inserted = tx->execute(img);
    if (!inserted.ok()) {
      (void)tx->rollback();
      return inserted.error();
    }
    int64_t image_id = (*tx)->last_insert_rowid();
    out.emplace_back(image_id, file.image_path);

    auto meta = insert_exif_and_iptc_to_db(*tx, image_id, file);
    if (!meta.ok())
      logging::warn(kLog, "Error inserting exif info " + utils::debug_quoted(file.image_path) + " " + meta.error().debug);

    auto committed = tx->commit();
    if (!committed.ok()) return committed.error();
  }
  return out;
}

Result<fs_helpers::LibraryFile> library_file_from_row(const Row& row) {
  fs_helpers::LibraryFile f;
  std::pair<const char*, std::string*> fields[] = {
      {"original_file_name", &f.original_file_name}, {"base_name", &f.base_name},
      {"extension", &f.extension},                   {"file_created_time", &f.file_created_time},
      {"file_modified_time", &f.file_modified_time}, {"image_path", &f.image_path},
      {"source_image_path", &f.source_image_path},   {"parent_path", &f.parent_path}};
  for (auto& [name, out] : fields) {
    auto v = row.text(name);
    if (!v.ok()) return v.error();
    *out = std::move(*v);
  }
  return f;
}

Result<std::vector<fs_helpers::LibraryFile>> get_library_files(const std::string& folder_path) {
  Pool pool = get_read_pool();
  Query q(
      "select library_file.original_file_name, library_file.base_name, library_file.extension, "
      "library_file.file_created_time, library_file.file_modified_time, library_file.image_path, "
      "library_file.source_image_path, folder.path as parent_path from library_file join folder on "
      "library_file.folder_id = folder.id where folder.path = ?");
  q.bind(folder_path);
  auto rows = pool.fetch_all(q);
  if (!rows.ok()) return rows.error();
  std::vector<fs_helpers::LibraryFile> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    auto f = library_file_from_row(row);
    if (!f.ok()) return f.error();
    out.push_back(std::move(*f));
  }
  return out;
}

Status delete_library_files(const std::vector<int64_t>& library_file_ids) {
  Pool pool = get_write_pool(std::nullopt);
  auto tx = pool.begin();
  if (!tx.ok()) return tx.error();
  // SQLite limits the bound values of one statement (32766 by default).
  constexpr std::size_t kChunk = 500;
  for (std::size_t start = 0; start < library_file_ids.size() || start == 0; start += kChunk) {
    Query q("DELETE FROM library_file WHERE id IN (");
    std::size_t end = std::min(library_file_ids.size(), start + kChunk);
    for (std::size_t i = start; i < end; ++i) {
      if (i > start) q.push_sql(", ");
      q.push_bind(library_file_ids[i]);
    }
    q.push_sql(")");
    auto r = tx->execute(q);
    if (!r.ok()) return r.error();
    if (library_file_ids.empty()) break;
  }
  return tx->commit();
}

}  // namespace db
