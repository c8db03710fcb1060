#include "db/insert_batch.hpp"

#include <vector>

#include "base/log.hpp"

namespace db {

namespace {

constexpr const char* kLog = "Korvel::db";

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

}  // namespace

// Writes one file whose metadata was read before into the batch, opening
// the batch when none is open. A file goes in whole or not at all: the
// batch's transaction makes a crash lose the whole uncommitted batch, and a
// file that fails half way has its rows taken back before the next file.
Written write_file(Batch& batch, const fs_helpers::LibraryFile& file, FileRows& rows, bool follow_source) {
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
  if (follow_source) {
    auto moved = move_library_file(tx, file, batch.folders(), &new_folders);
    if (moved.ok() && *moved) return {Kind::Added, **moved, std::nullopt};
    if (!moved.ok()) {
      logging::warn(kLog, "Error moving the catalog row of " + utils::debug_quoted(file.source_image_path) + " to " +
                              utils::debug_quoted(file.image_path) + " " + moved.error().debug);
      if (batch.lost()) return {Kind::Lost, 0, moved.error()};
      batch.folders().clear();
      auto undone = undo_file(tx, std::nullopt, new_folders);
      if (!undone.ok()) {
        batch.rollback();
        return {Kind::Lost, 0, undone.error()};
      }
      // The row stays at the old place, and the file is not entered anew:
      // a second row would part the photo from what was set on it.
      return {Kind::Failed, 0, moved.error()};
    }
  }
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

  Query img(
      "INSERT INTO image (library_file_id, capture_time, rating, file_width, file_height) values (?, ?, ?, ?, ?)");
  img.bind(*lib_id).bind(rows.capture_time).bind(rows.rating).bind(rows.pixel_size.width).bind(rows.pixel_size.height);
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

}  // namespace db
