// Catalog query commands: image lists, folder tree, column values.
#include "db/queries.hpp"
#include "main/commands.hpp"

namespace commands {

namespace {

// The JSON form of one image of a list, moving the texts out of the record:
// the grid asks for whole folder trees, so this runs once per image of them.
// Keys and their order are those of db::to_json(const db::Image&).
Json image_json(db::Image& v) {
  Json j = Json::object();
  auto& o = j.get_ref<Json::object_t&>();
  o.reserve(14);
  o.emplace_back("id", v.id);
  o.emplace_back("library_file_id", v.library_file_id);
  o.emplace_back("original_file_name", std::move(v.original_file_name));
  o.emplace_back("extension", std::move(v.extension));
  o.emplace_back("file_created_time", std::move(v.file_created_time));
  o.emplace_back("image_path", std::move(v.image_path));
  o.emplace_back("parent_path", std::move(v.parent_path));
  o.emplace_back("rating", v.rating);
  o.emplace_back("flag", std::move(v.flag));
  o.emplace_back("color_label", std::move(v.color_label));
  o.emplace_back("capture_time", std::move(v.capture_time));
  o.emplace_back("file_width", v.file_width);
  o.emplace_back("file_height", v.file_height);
  o.emplace_back("tags", v.tags);
  return j;
}

}  // namespace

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
  // Each record becomes JSON as it is read, so no list of records is kept.
  Json list = Json::array();
  auto& out = list.get_ref<Json::array_t&>();
  auto st = db::for_each_image_in_path(dir_path, filters, sort_option, sort_order,
                                       [&](db::Image& image) { out.push_back(image_json(image)); });
  if (!st.ok()) return fail_logged("Error getting images from catalog " + st.error().display);
  return list;
}

}  // namespace commands
