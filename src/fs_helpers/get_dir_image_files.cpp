#include "fs_helpers/fs_helpers.hpp"
#include "image_helpers/image_helpers.hpp"

namespace fs_helpers {

utils::Result<std::vector<LibraryFile>> get_dir_image_files(const std::string& path, bool include_subfolders) {
  std::vector<LibraryFile> out;
  for (const DirEntry& entry : get_dir_entries(path, include_subfolders)) {
    if (!image_helpers::is_image_file(entry.path)) continue;
    // Regular files and links to them only: a FIFO, socket or device named
    // like an image would block or never end when read.
    auto file = regular_file_to_library_file(entry);
    if (!file) continue;
    out.push_back(std::move(*file));
  }
  return out;
}

}  // namespace fs_helpers
