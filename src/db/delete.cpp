#include "db/delete.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>

#include "db/db.hpp"
#include "db/filters.hpp"
#include "db/ingest_queries.hpp"
#include "db/queries.hpp"
#include "base/log.hpp"
#include "fs_helpers/settle.hpp"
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

namespace {

// Records that the files of these library files are about to be deleted;
// the record goes with each row.
Status mark_deleting(const std::vector<int64_t>& library_file_ids) {
  if (library_file_ids.empty()) return utils::ok_status();
  Query q("INSERT OR IGNORE INTO deletion_pending (library_file_id) VALUES ");
  for (std::size_t i = 0; i < library_file_ids.size(); ++i) {
    if (i) q.push_sql(", ");
    q.push_sql("(").push_bind(library_file_ids[i]).push_sql(")");
  }
  auto done = get_write_pool(std::nullopt).execute(q);
  if (!done.ok()) return done.error();
  return utils::ok_status();
}

// Held while a batch of a deletion runs and while cut deletions are
// finished: a batch under way is never taken for one cut short.
std::mutex deletion_mu;

// The tests end the process after this many files were deleted, as a
// crash or a kill in the middle of a deletion would.
std::optional<long> files_before_kill() {
  static const std::optional<long> n = test_hook_number("KORVEL_TEST_KILL_DELETE_AFTER_FILES");
  return n;
}

}  // namespace

Result<ImageDeletion> delete_images_with_files(const std::vector<uint32_t>& image_ids,
                                               const RemoveVectors& remove_vectors) {
  auto images = get_images_for_ids(image_ids);
  if (!images.ok()) return images.error();
  ImageDeletion report;
  // A few files at a time: their deletion is recorded in the catalog first,
  // then the files are deleted, then their rows at once. A fault between
  // the files and their rows leaves at most one batch of rows, each marked,
  // and the next listing drops those whose files are gone.
  constexpr std::size_t kBatch = 16;
  static std::atomic<std::size_t> deleted_files{0};
  std::vector<uint32_t> gone;  // image ids whose rows went
  for (std::size_t start = 0; start < images->size(); start += kBatch) {
    const std::size_t end = std::min(images->size(), start + kBatch);
    std::vector<int64_t> lib_ids;
    for (std::size_t i = start; i < end; ++i) lib_ids.push_back((*images)[i].library_file_id);
    std::lock_guard batch_lock(deletion_mu);
    // When the catalog cannot record it, neither the files nor their rows
    // go: nothing is deleted that the catalog would still show.
    if (auto marked = mark_deleting(lib_ids); !marked.ok()) {
      report.rows = std::move(marked).error();
      break;
    }
    for (std::size_t i = start; i < end; ++i) {
      const auto& image = (*images)[i];
      struct stat st {};
      if (::stat(image.image_path.c_str(), &st) != 0) {
        // Nothing there (or a link to nothing). A path that cannot be looked
        // at may still hold the photo: the user hears that it stayed.
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) continue;
        report.files.push_back({image.image_path, utils::os_error(errno)});
        continue;
      }
      if (::unlink(image.image_path.c_str()) != 0) {
        report.files.push_back({image.image_path, utils::os_error(errno)});
        continue;
      }
      if (auto kill_after = files_before_kill(); kill_after && ++deleted_files >= std::size_t(*kill_after))
        ::kill(::getpid(), SIGKILL);
    }
    if (auto deleted = delete_library_files(lib_ids); !deleted.ok()) {
      // The rows stay marked: the next listing drops those whose files
      // are gone.
      report.rows = std::move(deleted).error();
      break;
    }
    for (std::size_t i = start; i < end; ++i) gone.push_back(static_cast<uint32_t>((*images)[i].id));
  }
  // Vectors go only with their rows; ids that match no image are passed on
  // when every row went.
  auto removed = remove_vectors(report.rows ? gone : image_ids);
  if (!removed.ok()) report.vectors = std::move(removed).error();
  return report;
}

Result<size_t> finish_cut_deletions(const RemoveVectors& remove_vectors) {
  auto any = get_read_pool().fetch_optional(Query("SELECT 1 FROM deletion_pending LIMIT 1"));
  if (!any.ok()) return any.error();
  if (!*any) return size_t{0};
  std::lock_guard lock(deletion_mu);
  auto rows = get_read_pool().fetch_all(
      Query("SELECT deletion_pending.library_file_id AS library_file_id, library_file.image_path AS image_path, "
            "image.id AS image_id FROM deletion_pending JOIN library_file ON library_file.id = "
            "deletion_pending.library_file_id LEFT JOIN image ON image.library_file_id = library_file.id"));
  if (!rows.ok()) return rows.error();
  std::vector<int64_t> drop, keep;
  std::vector<uint32_t> dropped_images;
  std::string named;
  fs_helpers::Waiting waiting("The record of a deletion cut short");
  for (const Row& row : *rows) {
    auto lib_id = row.i64("library_file_id");
    auto path = row.text("image_path");
    auto image_id = row.opt_i64("image_id");
    if (!lib_id.ok() || !path.ok() || !image_id.ok()) continue;
    // Only a file that is gone from a folder that is there loses its row;
    // one that is there keeps it. A file that cannot be looked at now (a
    // drive not connected) keeps its row and its record for a later
    // listing.
    const fs_helpers::Look look = fs_helpers::look_at_file(*path);
    if (look.presence == fs_helpers::Presence::Gone) {
      drop.push_back(*lib_id);
      if (*image_id) dropped_images.push_back(static_cast<uint32_t>(**image_id));
      if (drop.size() <= 3) named += (drop.size() > 1 ? ", " : "") + utils::debug_quoted(*path);
    } else if (look.presence == fs_helpers::Presence::Present) {
      keep.push_back(*lib_id);
    } else {
      waiting.add(*path, look.why);
    }
  }
  waiting.log_waiting("Korvel");
  if (!drop.empty()) {
    auto deleted = delete_library_files(drop);
    if (!deleted.ok()) return deleted.error();
    if (drop.size() > 3) named += " and " + std::to_string(drop.size() - 3) + " more";
    logging::warn("Korvel", "Removed " + std::to_string(drop.size()) +
                                " catalog image(s) whose files a deletion cut short had deleted already: " + named);
    if (auto removed = remove_vectors(dropped_images); !removed.ok())
      logging::error("Korvel", "Error removing images from faiss index " + removed.error().debug);
  }
  if (!keep.empty()) {
    // Their files are still there (the deletion stopped before them): they
    // stay in the catalog as they are.
    constexpr std::size_t kChunk = 500;
    for (std::size_t start = 0; start < keep.size(); start += kChunk) {
      Query q("DELETE FROM deletion_pending WHERE library_file_id IN (");
      for (std::size_t i = start; i < std::min(keep.size(), start + kChunk); ++i) {
        if (i > start) q.push_sql(", ");
        q.push_bind(keep[i]);
      }
      q.push_sql(")");
      auto done = get_write_pool(std::nullopt).execute(q);
      if (!done.ok()) return done.error();
    }
    logging::info("Korvel", "Kept " + std::to_string(keep.size()) +
                                " catalog image(s) whose deletion was cut short before their files were deleted");
  }
  return drop.size();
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
