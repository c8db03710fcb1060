// Catalog query commands: image lists, folder tree, column values.
#include "db/queries.hpp"
#include "main/commands.hpp"

namespace commands {

Reply get_column_values(const std::string& path, const std::string& column,
                        const std::vector<db::MetadataFilter>& metadata_filters) {
  auto values = db::get_column_values(path, column, metadata_filters);
  // The catalog layer's text already starts with the same prefix.
  if (!values.ok()) return fail_logged("Error getting column values " + values.error().display);
  return db::to_json(*values);
}

Reply get_catalog_folders_in_path(const std::string& path) {
  auto folders = db::get_catalog_folders_in_path(path);
  if (!folders.ok()) return Reply::fail("Error getting catalog folders in path " + folders.error().display);
  return fs_helpers::to_json(*folders);
}

Reply get_catalog_dir_images(const std::string& dir_path, const std::string& sort_option,
                             const std::string& sort_order, const db::Filters& filters) {
  auto images = db::get_images_in_path(dir_path, filters, sort_option, sort_order);
  if (!images.ok()) return fail_logged("Error getting images from catalog " + images.error().display);
  Json list = Json::array();
  list.get_ref<Json::array_t&>().reserve(images->size());
  for (const auto& image : *images) list.push_back(db::to_json(image));
  return list;
}

}  // namespace commands
