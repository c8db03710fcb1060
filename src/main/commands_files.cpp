// Commands that combine the disk and the catalog: folder image listings
// and image deletion.
#include "main/commands.hpp"

namespace commands {

Reply get_images_in_folder(const std::string&, bool) { return not_available("Error getting images from disk "); }
Reply get_dir_images(const std::string&, const std::string&, const std::string&, const db::Filters&, bool) {
  return not_available("Error getting images ");
}
Reply delete_images(const Ids&) { return not_available("Error getting images for ids "); }

}  // namespace commands
