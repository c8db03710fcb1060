/*
 * Runs the SQL statements behind semantic indexing: the two look-ups go through the read pool and
 * the insert through the write pool, and a database error is handed back to the caller as it came.
 */
#include "db/embeddings.hpp"

#include "db/db.hpp"

namespace db {

Result<std::vector<std::string>> get_catalog_folders() {
  // The inner join drops folders without files of their own, and `distinct` folds the one row per
  // file into one per folder: three files in a folder list it once.
  auto rows = get_read_pool().fetch_all(
      Query("select distinct path from folder inner join library_file where library_file.folder_id=folder.id"));
  if (!rows.ok()) return std::move(rows).error();
  std::vector<std::string> out;
  for (const auto& row : *rows) {
    auto path = row.text("path");
    if (!path.ok()) return std::move(path).error();
    out.push_back(std::move(*path));
  }
  return out;
}

Result<bool> image_has_embedding(int64_t image_id) {
  Query q("SELECT EXISTS(SELECT 1 FROM image_embedding WHERE image_id = ?)");
  q.bind(image_id);
  auto row = get_read_pool().fetch_one(q);
  if (!row.ok()) return std::move(row).error();
  if (row->size() != 1) return utils::Error::text("the existence query gave no single column");
  auto v = row->i64_at(0);
  if (!v.ok()) return std::move(v).error();
  return *v != 0;
}

Status insert_image_embedding(int64_t image_id, const std::string& embedding) {
  Query q("INSERT INTO image_embedding (image_id, embedding) VALUES (?, ?)");
  q.bind(image_id).bind(embedding);
  auto r = get_write_pool().execute(q);
  if (!r.ok()) return std::move(r).error();
  return utils::ok_status();
}

}  // namespace db
