#include "intake/folder_fill.hpp"

#include "base/log.hpp"
#include "db/library_files.hpp"
#include "fs_helpers/fs_helpers.hpp"
#include "intake/insert.hpp"

namespace intake {

std::optional<FolderFillError> add_folder_files_if_none(const std::string& folder_path, bool include_subfolders) {
  auto count = db::count_library_files(folder_path);
  if (!count.ok()) return FolderFillError{FolderFillStep::Count, std::move(count).error()};
  if (*count != 0) return std::nullopt;
  auto files = fs_helpers::get_dir_image_files(folder_path, include_subfolders);
  if (!files.ok()) return FolderFillError{FolderFillStep::Listing, std::move(files).error()};
  // The listing still answers with what went in; the failure is logged.
  auto inserted = insert_images(*files);
  if (!inserted.ok())
    logging::warn("Korvel", "Error adding images of " + folder_path + ": " + inserted.error().display);
  return std::nullopt;
}

}  // namespace intake
