// Reading a folder's library files back from the catalog.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/sql.hpp"
#include "fs_helpers/fs_helpers.hpp"

namespace db {

// The catalog's library files whose folder path is exactly `folder_path`.
Result<std::vector<fs_helpers::LibraryFile>> get_library_files(const std::string& folder_path);
// For each of `files`, whether a catalog library file of `folder_path`
// has exactly its `image_path` (byte for byte).
Result<std::vector<bool>> in_catalog(const std::vector<fs_helpers::LibraryFile>& files, const std::string& folder_path);
// How many catalog library files the folder `folder_path` itself holds (its
// subfolders not counted).
Result<int32_t> count_library_files(const std::string& folder_path);

// What the catalog holds of a folder's filling from the disk: how many
// library files the folder itself holds, and whether a filling was begun
// and not finished.
struct FolderFillState {
  int32_t count = 0;
  bool filling = false;
};
Result<FolderFillState> folder_fill_state(const std::string& folder_path);
// Records (true) that the filling of these folders begins, or (false) that
// it is complete, all of them at once.
Status mark_folders_filling(const std::vector<std::string>& folder_paths, bool filling);

// Reads one library_file row (with parent_path) as a record.
Result<fs_helpers::LibraryFile> library_file_from_row(const Row& row);

}  // namespace db
