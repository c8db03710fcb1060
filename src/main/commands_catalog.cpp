// Catalog commands: metadata, keywords, attributes, presets, backup.
#include "main/commands.hpp"

namespace commands {

Reply get_metadata(int64_t) { return not_available("Error getting metadata "); }
Reply update_metadata(uint32_t, const TextPairs&) { return not_available("Error updating column value "); }
Reply update_tags(const std::vector<db::TagChange>&) { return not_available("Error removing image keywords "); }
Reply get_tags() { return not_available("Error fetching keywords "); }
Reply get_metadata_presets() { return not_available("Error getting metadata presets "); }
Reply update_metadata_preset(std::optional<int64_t>, const std::string&, const std::string&) {
  return not_available("Error updating metadata preset ");
}
Reply delete_metadata_preset(int64_t) { return not_available("Error updating metadata preset "); }
Reply update_image_attribute(const Ids&, const std::string&, const std::string&) {
  return not_available("Error changing image color label ");
}
Reply update_image_flag(uint32_t, const std::string&) { return not_available("Error updating flag "); }
Reply update_color_label(uint32_t, const std::string&) { return not_available("Error changing image color label "); }
Reply update_image_rating(uint32_t, uint32_t) { return not_available("Error updating image rating "); }
Reply backup_catalog(const std::string&, bool, bool) { return not_available("Error backing up catalog "); }

}  // namespace commands
