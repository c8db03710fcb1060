// Commands that combine the disk and the catalog: folder image listings
// and image deletion.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "db/db.hpp"
#include "db/delete.hpp"
#include "db/insert.hpp"
#include "db/library_files.hpp"
#include "db/queries.hpp"
#include "db/records.hpp"
#include "fs_helpers/fs_helpers.hpp"
#include "main/commands.hpp"
#include "platform/log.hpp"
#include "semantic_search/vector_index.hpp"

namespace commands {

Reply get_images_in_folder(const std::string& path, bool include_subfolders) {
  logging::info("Korvel", "Getting images in folder " + utils::debug_quoted(path));
  auto files = fs_helpers::get_dir_image_files(path, include_subfolders);
  if (!files.ok()) return Reply::fail("Error getting images from disk " + files.error().debug);
  std::vector<bool> in_db(files->size(), false);
  auto catalog = db::get_library_files(path);
  if (!catalog.ok()) {
    logging::info("Korvel", "Error getting images from db " + catalog.error().debug);
  } else {
    std::unordered_set<std::string> known;
    for (const auto& f : *catalog) known.insert(f.image_path);
    for (std::size_t i = 0; i < files->size(); ++i) in_db[i] = known.count((*files)[i].image_path) > 0;
  }
  Json out = Json::array();
  for (std::size_t i = 0; i < files->size(); ++i) {
    Json e = Json::object();
    e["library_file"] = fs_helpers::to_json((*files)[i]);
    e["in_db"] = static_cast<bool>(in_db[i]);
    out.push_back(std::move(e));
  }
  return out;
}

Reply get_dir_images(const std::string& dir_path, const std::string& sort_option, const std::string& sort_order,
                     const db::Filters& filters, bool include_subfolders) {
  db::Pool pool = db::get_read_pool();
  db::Query count_q(
      "select count(*) as count from library_file join folder on library_file.folder_id=folder.id where "
      "folder.path=?");
  count_q.bind(dir_path);
  auto row = pool.fetch_one(count_q);
  if (!row.ok()) return fail_logged("Error getting images " + row.error().display);
  auto count = row->i32("count");
  if (!count.ok()) return fail_logged("Error getting images " + count.error().display);
  if (*count == 0) {
    auto files = fs_helpers::get_dir_image_files(dir_path, include_subfolders);
    if (!files.ok()) return Reply::fail("Error getting images in folder " + dir_path);
    (void)db::insert_images(*files);
  }
  auto images = db::get_images_in_path(dir_path, filters, sort_option, sort_order);
  if (!images.ok()) return fail_logged("Error getting images " + images.error().display);
  Json out = Json::array();
  for (const auto& image : *images) out.push_back(db::to_json(image));
  return out;
}

Reply delete_images(const Ids& image_ids) {
  auto images = db::get_images_for_ids(image_ids);
  if (!images.ok()) return Reply::fail("Error getting images for ids " + images.error().debug);
  std::vector<std::string> errors;
  for (const auto& image : *images) {
    struct stat st {};
    if (::stat(image.image_path.c_str(), &st) != 0) continue;  // nothing there
    if (::unlink(image.image_path.c_str()) != 0) {
      std::string msg = "Failed to delete file " + image.image_path + ": " + fs_helpers::os_error(errno).display;
      logging::error("Korvel", msg);
      errors.push_back(std::move(msg));
    }
  }
  auto deleted = db::delete_images(image_ids);
  // Vectors go only once their catalog rows are gone: a failed delete keeps
  // every row, so it keeps every vector too.
  if (deleted.ok()) {
    auto removed = semantic_search::remove_images_from_index(image_ids);
    if (!removed.ok()) {
      std::string msg = "Error removing images from faiss index " + removed.error().debug;
      logging::error("Korvel", msg);
      errors.push_back(std::move(msg));
    }
  } else {
    std::string msg = "Error deleting images from database " + deleted.error().debug;
    logging::error("Korvel", msg);
    errors.push_back(std::move(msg));
  }
  Json out = Json::object();
  out["errors"] = errors;
  return out;
}

}  // namespace commands
