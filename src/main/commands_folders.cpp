// One level of a folder on disk, for the page's folder trees.
#include "fs_helpers/fs_helpers.hpp"
#include "main/commands.hpp"

namespace commands {

Reply get_dir_contents(const std::string& dir_path) {
  auto list = fs_helpers::get_dir_contents(dir_path);
  if (!list.ok()) return Reply::fail("Error getting dir contents " + list.error().display);
  return fs_helpers::to_json(*list);
}

Reply get_folders_in_path(const std::string& path) {
  auto list = fs_helpers::get_dir_contents(path);
  if (!list.ok()) return Reply::fail("Error getting dir contents " + list.error().display);
  std::vector<fs_helpers::DirContent> folders;
  for (auto& entry : *list)
    if (entry.is_directory && (entry.original_file_name.empty() || entry.original_file_name[0] != '.'))
      folders.push_back(std::move(entry));
  return fs_helpers::to_json(folders);
}

}  // namespace commands
