// Catalog query commands: image lists, folder tree, column values.
#include "main/commands.hpp"

namespace commands {

Reply get_column_values(const std::string&, const std::string&, const std::vector<db::MetadataFilter>&) {
  return not_available("Error getting column values ");
}
Reply get_catalog_folders_in_path(const std::string&) { return not_available("Error getting catalog folders in path "); }
Reply get_catalog_dir_images(const std::string&, const std::string&, const std::string&, const db::Filters&) {
  return not_available("Error getting images from catalog ");
}

}  // namespace commands
