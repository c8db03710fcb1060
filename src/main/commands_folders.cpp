// Disks and folders on disk: the disk list, one level of a folder for the
// page's folder trees, and showing a path in the file manager.
#include "fs_helpers/fs_helpers.hpp"
#include "fs_helpers/mounts.hpp"
#include "main/commands.hpp"
#include "platform/file_manager.hpp"
#include "utils/utf8.hpp"

namespace commands {

Reply get_mount_paths() {
  Json list = Json::array();
  for (const auto& m : fs_helpers::list_mounts()) {
    if (!utils::is_valid_utf8(m.path)) return Reply::fail("path contains invalid UTF-8 characters");
    list.push_back(fs_helpers::to_json(m));
  }
  return list;
}

Reply get_dir_contents(const std::string& dir_path) {
  auto list = fs_helpers::get_dir_contents(dir_path);
  if (!list.ok()) return Reply::fail("Error getting dir contents " + list.error().display);
  return fs_helpers::to_json(*list);
}

Reply get_folders_in_path(const std::string& path) {
  auto list = fs_helpers::get_folders_in_path(path);
  if (!list.ok()) return Reply::fail("Error getting dir contents " + list.error().display);
  return fs_helpers::to_json(*list);
}

Reply show_item_in_folder(const std::string& path) {
  auto shown = platform::show_in_file_manager(path);
  if (!shown.ok()) return Reply::fail(shown.error().display);
  return Json(nullptr);
}

}  // namespace commands
