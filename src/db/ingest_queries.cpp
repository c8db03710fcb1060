/*
 * Looks up catalog images by source or catalog path, deletes a folder's row, and fills in pixel
 * sizes the catalog lacks. The lookups go through the read pool and turn the first failed query or
 * column read into the returned error. Changes go through transactions of the write pool, which
 * take effect at commit; an early return drops the open one and so undoes its work. The size fill
 * combines both: it lists candidates from the read pool, reads the files with no transaction open,
 * then writes in short batches.
 */
#include "db/ingest_queries.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

#include "db/db.hpp"
#include "db/exif.hpp"
#include "db/sql.hpp"

namespace db {

namespace {
// Both source-path lookups run this statement. It has no ORDER BY, so when several images share a
// source, SQLite decides which comes first.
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

Result<std::optional<std::pair<int64_t, std::string>>> get_image_at_path(const std::string& image_path) {
  Query q(
      "Select image.id as id from image join library_file on image.library_file_id = library_file.id where "
      "library_file.image_path=?");
  q.bind(image_path);
  auto rows = get_read_pool().fetch_all(q);
  if (!rows.ok()) return std::move(rows).error();
  // No match is a successful result holding none, so callers can tell it from a failed query.
  if (rows->empty()) return std::optional<std::pair<int64_t, std::string>>{};
  auto id = rows->front().i64("id");
  if (!id.ok()) return std::move(id).error();
  return std::optional<std::pair<int64_t, std::string>>{std::make_pair(*id, image_path)};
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

namespace {
// Sizes written per transaction: the write connection is not held long
// while a large folder is filled.
constexpr std::size_t kSizesPerTransaction = 500;
}  // namespace

Result<std::size_t> fill_missing_pixel_sizes(const std::string& folder_path, BmffSizeReader bmff_size) {
  // The folder itself and its real subfolders, compared exactly.
  std::string prefix = !folder_path.empty() && folder_path.back() == '/' ? folder_path : folder_path + "/";
  // With folder "/pics" the prefix is "/pics/", which matches "/pics/2024" but not "/pics2".
  // Comparing with substr instead of LIKE keeps "%" and "_" in folder names literal.
  Query q(
      "select image.id as id, library_file.image_path as image_path from image"
      " join library_file on image.library_file_id = library_file.id"
      " join folder on library_file.folder_id = folder.id"
      " where (folder.path = ? or substr(folder.path, 1, length(?)) = ?)"
      " and (coalesce(image.file_width, 0) = 0 or coalesce(image.file_height, 0) = 0)");
  q.bind(folder_path).bind(prefix).bind(prefix);
  auto rows = get_read_pool().fetch_all(q);
  if (!rows.ok()) return std::move(rows).error();
  struct Missing {
    int64_t id = 0;
    std::string path;
    PixelSize size;
  };
  std::vector<Missing> missing;
  missing.reserve(rows->size());
  for (const auto& row : *rows) {
    auto id = row.i64("id");
    if (!id.ok()) return std::move(id).error();
    auto path = row.text("image_path");
    if (!path.ok()) return std::move(path).error();
    missing.push_back({*id, std::move(*path), {}});
  }
  if (missing.empty()) return std::size_t{0};

  // The headers are read outside any transaction, on a few threads.
  init_metadata_reader();
  // The shared counter gives each index to exactly one thread, so every thread writes its own
  // elements without a lock. The vector must not grow or shrink until the joins below.
  std::atomic<std::size_t> next{0};
  auto read = [&] {
    for (std::size_t i = next++; i < missing.size(); i = next++)
      missing[i].size = read_pixel_size(missing[i].path, bmff_size);
  };
  // hardware_concurrency may return 0, which the clamp raises to 1. Eight cores and three files
  // give min(4, 3) = 3: two extra threads plus the calling one.
  const unsigned threads = static_cast<unsigned>(
      std::min<std::size_t>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u), missing.size()));
  std::vector<std::thread> readers;
  for (unsigned t = 1; t < threads; ++t) readers.emplace_back(read);
  read();
  // The joins make every size visible to this thread before the writes below use them.
  for (auto& t : readers) t.join();

  std::size_t filled = 0;
  Pool pool = get_write_pool(std::nullopt);
  // 1200 candidates are handled as 500, 500 and 200. If a later batch fails, the function returns
  // the error, but batches already committed stay in the catalog.
  for (std::size_t start = 0; start < missing.size(); start += kSizesPerTransaction) {
    auto tx = pool.begin();
    if (!tx.ok()) return std::move(tx).error();
    std::size_t in_tx = 0;
    for (std::size_t i = start; i < std::min(missing.size(), start + kSizesPerTransaction); ++i) {
      if (!missing[i].size.known()) continue;
      // Only a size that is still unknown: an edit in between is kept.
      Query set(
          "UPDATE image SET file_width=?, file_height=? WHERE id=? and (coalesce(file_width, 0) = 0 or "
          "coalesce(file_height, 0) = 0)");
      set.bind(missing[i].size.width).bind(missing[i].size.height).bind(missing[i].id);
      auto done = tx->execute(set);
      if (!done.ok()) return std::move(done).error();
      // The affected-row count is 0 when the image got its size meanwhile, so such an image is not
      // counted.
      in_tx += static_cast<std::size_t>(*done);
    }
    auto committed = tx->commit();
    if (!committed.ok()) return std::move(committed).error();
    // Added after the commit, so the total covers stored sizes alone.
    filled += in_tx;
  }
  return filled;
}

}  // namespace db
