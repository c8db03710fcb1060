#include "db/delete.hpp"

#include <algorithm>

#include "db/db.hpp"
#include "db/queries.hpp"

namespace db {

Status delete_images(const std::vector<uint32_t>& image_ids) {
  auto images = get_images_for_ids(image_ids);
  if (!images.ok()) return images.error();
  std::vector<int64_t> lib_ids;
  lib_ids.reserve(images->size());
  for (const auto& img : *images) lib_ids.push_back(img.library_file_id);
  return delete_library_files(lib_ids);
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
