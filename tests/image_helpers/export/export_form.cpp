/*
 * Supplies the default export form as JSON and lays a test's changes over a fresh copy of it, so a
 * test names just the fields it cares about.
 */
#include "export_form.hpp"

namespace export_testing {

Json page_form() {
  return Json::parse(R"({
    "exportLocation": {"exportToOption": "specific_folder", "folderPath": "", "subfolder": "",
                       "existingFileAction": "ask_what_to_do"},
    "fileRenaming": {"enableRenaming": false, "renameTo": "original_name", "customName": "untitled",
                     "startNumber": 1, "fileExtensionsCase": "lower"},
    "fileSettings": {"imageFormat": "jpeg", "quality": 60, "limitSizeEnabled": false, "colorSpace": "srgb",
                     "bitDepth": "8", "hdrOutput": false},
    "imageSizing": {"resizeEnabled": false, "resizeToFit": "width_and_height", "enlarge": false,
                    "resizeWidth": 1000, "resizeHeight": 1000, "resizeSize": 1000, "resizeSizeMegapixels": 5,
                    "resizeIn": "pixels", "resizeResolution": 240, "resizeResolutionIn": "pixels_per_inch"}
  })");
}

Json form(const Json& patch) {
  Json f = page_form();
  // Objects merge key by key, so {"fileSettings": {"quality": 0}} leaves imageFormat at "jpeg"; a
  // null in the patch would remove its key.
  f.merge_patch(patch);
  return f;
}

}  // namespace export_testing
