// Commands that combine the disk and the catalog: folder image listings
// and image deletion.
#include "db/delete.hpp"
#include "db/library_files.hpp"
#include "db/queries.hpp"
#include "db/records.hpp"
#include "fs_helpers/fs_helpers.hpp"
#include "intake/folder_fill.hpp"
#include "main/catalog_search.hpp"
#include "main/commands.hpp"
#include "base/log.hpp"
#include "semantic_search/vector_index.hpp"

namespace commands {

// Only the disk listing can fail this command. The catalog is merely asked which of the listed
// files it holds, so its failure costs the marks and not the list.
Reply get_images_in_folder(const std::string& path, bool include_subfolders) {
  logging::info("Korvel", "Getting images in folder " + utils::debug_quoted(path));
  auto files = fs_helpers::get_dir_image_files(path, include_subfolders);
  if (!files.ok()) return Reply::fail("Error getting images from disk " + files.error().debug);
  auto in_db = db::in_catalog(*files, path);
  // One false for each file, so that the loop below can read both lists by the same index.
  if (!in_db.ok()) {
    logging::info("Korvel", "Error getting images from db " + in_db.error().debug);
    in_db = std::vector<bool>(files->size(), false);
  }
  Json out = Json::array();
  for (std::size_t i = 0; i < files->size(); ++i) {
    Json e = Json::object();
    e["library_file"] = fs_helpers::to_json((*files)[i]);
    e["in_db"] = static_cast<bool>((*in_db)[i]);
    out.push_back(std::move(e));
  }
  return out;
}

// The list is read from the catalog, so the folder's files have to be entered first; a failed fill
// ends the command before anything is listed.
Reply get_dir_images(const std::string& dir_path, const std::string& sort_option, const std::string& sort_order,
                     const db::Filters& filters, bool include_subfolders) {
  if (auto failed = intake::add_folder_files_if_none(dir_path, include_subfolders)) {
    // A folder that cannot be listed is named without its cause; a failure of a later step carries
    // the cause.
    if (failed->step == intake::FolderFillStep::Listing)
      return Reply::fail("Error getting images in folder " + dir_path);
    return fail_logged("Error getting images " + failed->cause.display);
  }
  // Written as text as it is read: a folder of 100,000 files would
  // otherwise hold every record twice, as records and as a JSON value.
  return image_list_reply("Error getting images ", dir_path, sort_option, sort_order, filters);
}

// A deletion that ran but left files, vectors or rows behind still succeeds: each failure becomes
// one text in "errors", and an empty list means that none was reported.
Reply delete_images(const Ids& image_ids) {
  auto deletion = db::delete_images_with_files(image_ids, semantic_search::remove_images_from_index);
  if (!deletion.ok()) return Reply::fail("Error getting images for ids " + deletion.error().debug);
  std::vector<std::string> errors;
  auto report = [&](std::string message) {
    // Logged first, since the move below takes the text away.
    logging::error("Korvel", message);
    errors.push_back(std::move(message));
  };
  for (const auto& file : deletion->files) report("Failed to delete file " + file.path + ": " + file.cause.display);
  if (deletion->vectors) report("Error removing images from faiss index " + deletion->vectors->debug);
  if (deletion->rows) report("Error deleting images from database " + deletion->rows->debug);
  Json out = Json::object();
  out["errors"] = errors;
  return out;
}

}  // namespace commands
