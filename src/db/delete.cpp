#include "db/delete.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "db/db.hpp"
#include "db/filters.hpp"
#include "db/ingest_queries.hpp"
#include "db/queries.hpp"
#include "utils/os_error.hpp"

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

Result<ImageDeletion> delete_images_with_files(const std::vector<uint32_t>& image_ids,
                                               const RemoveVectors& remove_vectors) {
  auto images = get_images_for_ids(image_ids);
  if (!images.ok()) return images.error();
  ImageDeletion report;
  for (const auto& image : *images) {
    struct stat st {};
    if (::stat(image.image_path.c_str(), &st) != 0) {
      // Nothing there (or a link to nothing). A path that cannot be looked
      // at may still hold the photo: the user hears that it stayed.
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) continue;
      report.files.push_back({image.image_path, utils::os_error(errno)});
      continue;
    }
    if (::unlink(image.image_path.c_str()) != 0) report.files.push_back({image.image_path, utils::os_error(errno)});
  }
  auto deleted = delete_images(image_ids);
  if (!deleted.ok()) {
    report.rows = std::move(deleted).error();
    return report;
  }
  auto removed = remove_vectors(image_ids);
  if (!removed.ok()) report.vectors = std::move(removed).error();
  return report;
}

std::optional<FolderRemovalError> remove_folder_with_vectors(const std::string& folder_path,
                                                             const RemoveVectors& remove_vectors) {
  auto images = get_images_in_path(folder_path, Filters{}, "default", "");
  if (!images.ok()) return FolderRemovalError{FolderRemovalStep::LookUp, std::move(images).error()};
  std::vector<uint32_t> ids;
  ids.reserve(images->size());
  for (const auto& image : *images) ids.push_back(static_cast<uint32_t>(image.id));
  auto removed = remove_folder_from_catalog(folder_path);
  if (!removed.ok()) return FolderRemovalError{FolderRemovalStep::Rows, std::move(removed).error()};
  if (ids.empty()) return std::nullopt;
  auto index = remove_vectors(ids);
  if (!index.ok()) return FolderRemovalError{FolderRemovalStep::Vectors, std::move(index).error()};
  return std::nullopt;
}

}  // namespace db
