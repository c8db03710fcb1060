/*
 * Lists one folder level for display, in the order the system returns it and without sorting.
 * `get_folders_in_path` builds on `get_dir_contents` and moves the folders out of its list, so a
 * failure to open passes through unchanged.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <cerrno>

#include "fs_helpers/fs_helpers.hpp"
#include "utils/utf8.hpp"

namespace fs_helpers {

utils::Result<std::vector<DirContent>> get_dir_contents(const std::string& dir_path) {
  DIR* d = ::opendir(dir_path.c_str());
  if (!d) return utils::Error::text("Could not read dir contents: " + os_error(errno).debug);
  std::vector<DirContent> out;
  std::filesystem::path base(dir_path);
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.empty() || name[0] == '.') continue;
    // Names that are not text cannot travel to the page; such entries and
    // entries whose metadata cannot be read are left out.
    if (!utils::is_valid_utf8(name)) continue;
    std::filesystem::path full = base / name;
    struct stat st {};
    // `lstat` describes a link itself, so a link to a folder is listed with `is_directory` false
    // and `get_folders_in_path` drops it. An entry deleted since `readdir` fails here and is
    // skipped.
    if (::lstat(full.c_str(), &st) != 0) continue;
    DirContent c;
    c.original_file_name = name;
    c.path = full.native();
    c.is_directory = S_ISDIR(st.st_mode);
    out.push_back(std::move(c));
  }
  ::closedir(d);
  return out;
}

utils::Result<std::vector<DirContent>> get_folders_in_path(const std::string& dir_path) {
  auto list = get_dir_contents(dir_path);
  if (!list.ok()) return list;
  std::vector<DirContent> folders;
  for (auto& entry : *list)
    if (entry.is_directory && (entry.original_file_name.empty() || entry.original_file_name[0] != '.'))
      folders.push_back(std::move(entry));
  return folders;
}

}  // namespace fs_helpers
