// Commands whose bodies come with the thumbnail service, export, ingest and
// semantic search.
#include "main/commands.hpp"

namespace commands {

// The bodies here read none of their arguments. Each hands not_available the opening words of its
// own failure text, the same words that thumbnail failures carry elsewhere.
Reply get_thumbnail(AppState&, const std::string&) { return not_available("Error creating thumbnail "); }
Reply cancel_current_thumbnail_requests(AppState&) { return not_available(""); }
// The prefix names the first step, looking up the images, and not the export itself.
Reply export_images(const platform::Window&, const Ids&, const ExportSettingsArg&) {
  return not_available("Error getting images ");
}
Reply export_output_paths(const Ids&, const ExportSettingsArg&) {
  return not_available("Error getting images for export output paths ");
}
Reply ingest_images(const platform::Window&, const IngestSettingsArg&) { return not_available("Error ingesting images "); }
Reply sync_folder_images_with_file_system(const platform::Window&, const std::string&) {
  return not_available("Error syncing folder images with file system ");
}
Reply remove_folder_from_catalog(const std::string&) { return not_available("Error removing folder from catalog "); }
// Here too the prefix speaks of reading the catalog, not of the search.
Reply add_folder_to_semantic_search(const std::string&) { return not_available("Error getting images from database "); }

}  // namespace commands
