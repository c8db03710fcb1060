#include "db/ingest_queries.hpp"

#include "db/db.hpp"
#include "db/sql.hpp"

namespace db {

namespace {
Query images_with_source_path(const std::string& source_path) {
  Query q(
      "Select image.id as id, library_file.image_path as image_path from image join library_file on "
      "image.library_file_id = library_file.id where library_file.source_image_path=?");
  q.bind(source_path);
  return q;
}
}  // namespace

Result<std::vector<std::pair<int64_t, std::string>>> get_images_with_source_path(const std::string& source_path) {
  auto rows = get_read_pool().fetch_all(images_with_source_path(source_path));
  if (!rows.ok()) return std::move(rows).error();
  std::vector<std::pair<int64_t, std::string>> out;
  for (const auto& row : *rows) {
    auto id = row.i64("id");
    if (!id.ok()) return std::move(id).error();
    auto path = row.text("image_path");
    if (!path.ok()) return std::move(path).error();
    out.emplace_back(*id, std::move(*path));
  }
  return out;
}

Result<std::pair<int64_t, std::string>> get_image_with_source_path(const std::string& source_path) {
  Query q = images_with_source_path(source_path);
  auto row = get_read_pool().fetch_one(q);
  if (!row.ok()) return std::move(row).error();
  auto id = row->i64("id");
  if (!id.ok()) return std::move(id).error();
  auto path = row->text("image_path");
  if (!path.ok()) return std::move(path).error();
  return std::make_pair(*id, std::move(*path));
}

Status remove_folder_from_catalog(const std::string& folder_path) {
  auto tx = get_write_pool(std::nullopt).begin();
  if (!tx.ok()) return std::move(tx).error();
  auto id = get_folder_id(folder_path);
  if (!id.ok()) return std::move(id).error();  // the transaction rolls back when dropped
  Query del("DELETE FROM folder WHERE id = ?");
  del.bind(*id);
  auto done = tx->execute(del);
  if (!done.ok()) return std::move(done).error();
  return tx->commit();
}

}  // namespace db
