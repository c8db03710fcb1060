#include "intake/folder_fill.hpp"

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
  // A listing that answered after a failed insertion would show the folder
  // as empty or short, as if that were all it holds.
  auto inserted = insert_images(*files);
  if (!inserted.ok()) return FolderFillError{FolderFillStep::Insert, std::move(inserted).error()};
  return std::nullopt;
}

}  // namespace intake
