// Catalog query commands: image lists, folder tree, column values.
#include <vector>

#include "db/queries.hpp"
#include "main/catalog_search.hpp"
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

Reply get_catalog_dir_images(const std::string& dir_path, const std::string& sort_option, const std::string& sort_order,
                             const db::Filters& filters) {
  // Each record is written out as JSON text as it is read, into pieces of
  // about a megabyte that the allocator can reuse; the transport sends the
  // pieces one after another. No list of records, no JSON value of the
  // whole list and no joined copy of the text is ever built.
  constexpr size_t kPiece = 1 << 20;
  std::vector<std::string> pieces(1);
  pieces.back().reserve(kPiece + 4096);
  pieces.back().push_back('[');
  bool first = true, written = true;
  auto st = db::for_each_image_in_path(
      dir_path, filters, sort_option, sort_order,
      [&](db::Image& image) {
        if (!written) return;
        std::string& piece = pieces.back();
        if (!first) piece.push_back(',');
        first = false;
        written = db::append_json(piece, image);
        if (piece.size() >= kPiece) pieces.emplace_back().reserve(kPiece + 4096);
      },
      catalog_similar_images);
  if (!st.ok()) return fail_logged("Error getting images from catalog " + st.error().display);
  if (written) {
    pieces.back().push_back(']');
    return Reply::raw_json_pieces(std::move(pieces));
  }
  // A text that is not UTF-8 cannot be written as JSON: the list is built
  // as a value instead, which reports it as such.
  pieces.clear();
  Json list = Json::array();
  auto& out = list.get_ref<Json::array_t&>();
  st = db::for_each_image_in_path(
      dir_path, filters, sort_option, sort_order,
      [&](db::Image& image) { out.push_back(db::to_json(std::move(image))); }, catalog_similar_images);
  if (!st.ok()) return fail_logged("Error getting images from catalog " + st.error().display);
  return list;
}

}  // namespace commands
