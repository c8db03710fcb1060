// Catalog query commands: image lists, folder tree, column values.
#include <vector>

#include "base/log.hpp"
#include "base/mapped_text.hpp"
#include "db/delete.hpp"
#include "db/queries.hpp"
#include "image_helpers/decode.hpp"
#include "main/catalog_search.hpp"
#include "main/commands.hpp"
#include "semantic_search/vector_index.hpp"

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

namespace {

enum class Written { Whole, NotUtf8, NoRoom };

// The list's JSON text written record by record as it is read, into a text
// of its own pages (see base/mapped_text.hpp).
Written list_into(mapped_text::Text& text, utils::Status& st, const std::string& dir_path, const db::Filters& filters,
                  const std::string& sort_option, const std::string& sort_order) {
  std::string record;
  Written outcome = text.append("[") ? Written::Whole : Written::NoRoom;
  st = db::for_each_image_in_path(
      dir_path, filters, sort_option, sort_order,
      [&](db::Image& image) {
        if (outcome != Written::Whole) return;
        record.clear();
        if (text.size() > 1) record.push_back(',');
        if (!db::append_json(record, image)) outcome = Written::NotUtf8;
        else if (!text.append(record)) outcome = Written::NoRoom;
      },
      catalog_similar_images);
  if (outcome == Written::Whole && !text.append("]")) outcome = Written::NoRoom;
  return outcome;
}

}  // namespace

Reply get_catalog_dir_images(const std::string& dir_path, const std::string& sort_option, const std::string& sort_order,
                             const db::Filters& filters) {
  return image_list_reply("Error getting images from catalog ", dir_path, sort_option, sort_order, filters);
}

Reply image_list_reply(const std::string& prefix, const std::string& dir_path, const std::string& sort_option,
                       const std::string& sort_order, const db::Filters& filters) {
  // A deletion cut short leaves no row of a deleted file to be listed.
  if (auto finished = db::finish_cut_deletions(semantic_search::remove_images_from_index); !finished.ok())
    logging::warn("Korvel", "a deletion cut short cannot be finished: " + finished.error().display);
  // The list's memory is given back once the process has been idle a moment.
  image_helpers::MemoryJob job;
  if (auto text = mapped_text::Text::make_growing()) {
    utils::Status st = utils::ok_status();
    const Written outcome = list_into(*text, st, dir_path, filters, sort_option, sort_order);
    if (!st.ok()) return fail_logged(prefix + st.error().display);
    if (outcome == Written::Whole) return Reply::raw_json_mapped(std::move(text));
    // A list beyond the reserved space is written in pieces below.
  }
  // Each record is written out as JSON text as it is read, into pieces of
  // about a megabyte; the transport sends the pieces one after another. No
  // list of records, no JSON value of the whole list and no joined copy of
  // the text is ever built.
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
  if (!st.ok()) return fail_logged(prefix + st.error().display);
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
  if (!st.ok()) return fail_logged(prefix + st.error().display);
  return list;
}

}  // namespace commands
