// Catalog query commands: image lists, folder tree, column values.
#include <vector>

#include "db/queries.hpp"
#include "main/commands.hpp"
#include "utils/json_text.hpp"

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

// Appends the same text as image_json(v).dump() to `out`; false when a
// text of the record is not UTF-8 (`out` then holds a partial record).
bool append_image_json(std::string& out, const db::Image& v) {
  using utils::append_json_number;
  using utils::append_json_string;
  out.append("{\"id\":");
  append_json_number(out, v.id);
  out.append(",\"library_file_id\":");
  append_json_number(out, v.library_file_id);
  bool ok = true;
  auto text = [&](const char* key, const std::string& value) {
    out.append(key);
    ok = ok && append_json_string(out, value);
  };
  text(",\"original_file_name\":", v.original_file_name);
  text(",\"extension\":", v.extension);
  text(",\"file_created_time\":", v.file_created_time);
  text(",\"image_path\":", v.image_path);
  text(",\"parent_path\":", v.parent_path);
  out.append(",\"rating\":");
  append_json_number(out, uint64_t{v.rating});
  text(",\"flag\":", v.flag);
  text(",\"color_label\":", v.color_label);
  text(",\"capture_time\":", v.capture_time);
  out.append(",\"file_width\":");
  append_json_number(out, uint64_t{v.file_width});
  out.append(",\"file_height\":");
  append_json_number(out, uint64_t{v.file_height});
  out.append(",\"tags\":[");
  for (size_t k = 0; k < v.tags.size(); ++k) {
    if (k) out.push_back(',');
    ok = ok && append_json_string(out, v.tags[k]);
  }
  out.append("]}");
  return ok;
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
  // Each record is written out as JSON text as it is read, into pieces of
  // about a megabyte that the allocator can reuse; the transport sends the
  // pieces one after another. No list of records, no JSON value of the
  // whole list and no joined copy of the text is ever built.
  constexpr size_t kPiece = 1 << 20;
  std::vector<std::string> pieces(1);
  pieces.back().reserve(kPiece + 4096);
  pieces.back().push_back('[');
  bool first = true, written = true;
  auto st = db::for_each_image_in_path(dir_path, filters, sort_option, sort_order, [&](db::Image& image) {
    if (!written) return;
    std::string& piece = pieces.back();
    if (!first) piece.push_back(',');
    first = false;
    written = append_image_json(piece, image);
    if (piece.size() >= kPiece) pieces.emplace_back().reserve(kPiece + 4096);
  });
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
  st = db::for_each_image_in_path(dir_path, filters, sort_option, sort_order,
                                  [&](db::Image& image) { out.push_back(image_json(image)); });
  if (!st.ok()) return fail_logged("Error getting images from catalog " + st.error().display);
  return list;
}

}  // namespace commands
