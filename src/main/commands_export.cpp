// Export commands: a thin layer over image_helpers export.
#include "main/commands.hpp"

namespace commands {

Reply export_images(const platform::Window&, const Ids&, const ExportSettingsArg&) {
  return not_available("Error getting images ");
}
Reply export_output_paths(const Ids&, const ExportSettingsArg&) {
  return not_available("Error getting images for export output paths ");
}

}  // namespace commands
