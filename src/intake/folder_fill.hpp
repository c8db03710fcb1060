// Filling a catalog folder from the disk the first time it is listed.
#pragma once

#include <optional>
#include <string>

#include "utils/result.hpp"

namespace intake {

// Adds the image files of `folder_path` from the disk when the folder itself
// holds no catalog file, or when an earlier filling was cut short; a folder
// that holds some otherwise is left as it is. The failure names its step:
// the count, the disk listing, or the insertion (a full disk: the catalog
// then holds the batches committed before it, and the next call adds the
// rest).
enum class FolderFillStep { Count, Listing, Insert };
struct FolderFillError {
  FolderFillStep step;
  utils::Error cause;
};
std::optional<FolderFillError> add_folder_files_if_none(const std::string& folder_path, bool include_subfolders);

}  // namespace intake
