#include <sys/stat.h>

#include "fs_helpers/fs_helpers.hpp"
#include "image_helpers/image_helpers.hpp"

namespace fs_helpers {

utils::Result<std::vector<LibraryFile>> get_dir_image_files(const std::string& path, bool include_subfolders) {
  std::vector<LibraryFile> out;
  for (const DirEntry& entry : get_dir_entries(path, include_subfolders)) {
    if (!image_helpers::is_image_file(entry.path)) continue;
    // Regular files and links to them only: a FIFO, socket or device named
    // like an image would block or never end when read.
    struct stat st {};
    if (::stat(entry.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto file = dir_entry_to_library_file(entry);
    if (!file) continue;
    out.push_back(std::move(file).value());
  }
  return out;
}

}  // namespace fs_helpers
