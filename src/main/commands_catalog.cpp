// Catalog commands: metadata, keywords, attributes, presets, backup.
#include <algorithm>
#include <cctype>

#include "db/catalog.hpp"
#include "db/catalog_check.hpp"
#include "main/commands.hpp"
#include "base/log.hpp"

namespace commands {

namespace {

Reply null_or(const utils::Status& st, const std::string& prefix) {
  if (!st.ok()) return fail_logged(prefix + st.error().display);
  return Json(nullptr);
}

}  // namespace

Reply get_metadata(int64_t image_id) {
  auto exif = db::get_exif(image_id);
  if (!exif.ok()) return fail_logged("Error getting metadata " + exif.error().display);
  db::Iptc iptc;
  auto read = db::get_iptc(image_id);
  if (read.ok()) {
    iptc = std::move(read).value();
  } else {
    logging::warn("Korvel", "Error getting iptc data " + read.error().display);
  }
  return Json::array({db::to_json(*exif), db::to_json(iptc)});
}

Reply update_metadata(uint32_t image_id, const TextPairs& fields) {
  return null_or(db::update_metadata(image_id, fields), "Error updating column value ");
}

Reply update_tags(const std::vector<db::TagChange>& tag_changes) {
  // One prefix for adding and removing keywords alike: the page shows it as it is.
  return null_or(db::update_tags(tag_changes), "Error removing image keywords ");
}

Reply get_tags() {
  auto tags = db::get_keywords();
  // The trailing blank is part of this command's failure text.
  if (!tags.ok()) return fail_logged("Error fetching keywords " + tags.error().display + " ");
  return Json(*tags);
}

Reply get_metadata_presets() {
  auto presets = db::get_metadata_presets();
  if (!presets.ok()) return fail_logged("Error getting metadata presets " + presets.error().display);
  Json out = Json::array();
  for (const auto& p : *presets) out.push_back(db::to_json(p));
  return out;
}

Reply update_metadata_preset(std::optional<int64_t> id, const std::string& name, const std::string& fields) {
  return null_or(db::update_metadata_preset(id, name, fields), "Error updating metadata preset ");
}

Reply delete_metadata_preset(int64_t id) {
  // Deleting shares the prefix of updating a preset.
  return null_or(db::delete_metadata_preset(id), "Error updating metadata preset ");
}

namespace {

// The failure text of the page's one attribute setter names the attribute
// (any letter case) as the photographer reads it: "Error changing image
// rating ", "... flag ", "... color label "; an unknown one as "attribute".
std::string attribute_prefix(std::string attribute) {
  std::transform(attribute.begin(), attribute.end(), attribute.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (attribute == "color_label") attribute = "color label";
  else if (attribute != "rating" && attribute != "flag") attribute = "attribute";
  return "Error changing image " + attribute + " ";
}

}  // namespace

Reply update_image_attribute(const Ids& image_ids, const std::string& attribute, const std::string& value) {
  return null_or(db::update_image_attribute(image_ids, attribute, value), attribute_prefix(attribute));
}

Reply update_image_flag(uint32_t image_id, const std::string& flag) {
  return null_or(db::update_flag(image_id, flag), "Error updating flag ");
}

Reply update_color_label(uint32_t image_id, const std::string& color_label) {
  return null_or(db::update_color_label(image_id, color_label), "Error changing image color label ");
}

Reply update_image_rating(uint32_t image_id, uint32_t rating) {
  return null_or(db::update_image_rating(image_id, rating), "Error updating image rating ");
}

Reply backup_catalog(const std::string& backup_path, bool check_integrity, bool optimize_catalog) {
  // The page shows these texts to the user as they are: each says, in
  // words, what failed and why.
  if (auto folder = db::check_backup_folder(backup_path); !folder.ok())
    return fail_logged("Error backing up catalog: " + folder.error().display);
  if (check_integrity) {
    auto st = db::check_integrity();
    if (!st.ok()) return fail_logged(st.error().display);
  }
  auto copied = db::backup_catalog(backup_path);
  if (!copied.ok()) return Reply::fail("Error backing up catalog into " + backup_path + ": " + copied.error().display);
  // Where to look for a backup when the catalog is found damaged at a start.
  db::remember_backup_folder(backup_path);
  if (optimize_catalog) {
    auto st = db::optimize_db();
    if (!st.ok())
      return Reply::fail("Error optimizing db after writing the backup " + *copied + ": " + st.error().display);
  }
  return Json(nullptr);
}

}  // namespace commands
