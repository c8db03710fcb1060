// Ingest, folder synchronisation and folder removal commands.
#include "main/commands.hpp"

namespace commands {

Reply ingest_images(const platform::Window&, const IngestSettingsArg&) { return not_available("Error ingesting images "); }
Reply sync_folder_images_with_file_system(const platform::Window&, const std::string&) {
  return not_available("Error syncing folder images with file system ");
}
Reply remove_folder_from_catalog(const std::string&) { return not_available("Error removing folder from catalog "); }

}  // namespace commands
