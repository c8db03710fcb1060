// Where an exported image goes: its folder, its name by the chosen naming
// pattern and the extension of the chosen format.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "db/records.hpp"
#include "image_helpers/export_settings.hpp"
#include "utils/json.hpp"
#include "utils/result.hpp"

namespace image_helpers {

// The planned target of one image, with whether a file is there already.
struct ExportOutputPath {
  uint32_t id = 0;
  std::string path;  // invalid UTF-8 replaced by U+FFFD
  bool exists = false;
};
Json to_json(const ExportOutputPath& p);

// The extension a format writes ("jpeg", "jxl", ...) in the chosen case;
// empty for "original".
std::string format_extension(ExportImageFormat format, FileRenameExtensionCase text_case);

// The sequence number of the image at 1-based position k of a request: the
// request's start number (1 when none) counts as the first.
uint64_t sequence_number(const ExportSettings& settings, uint64_t k);

// The target path of `image` for `settings` with `sequence` as its number.
// Pure: reads nothing from the disk. With "same_folder_as_original_photo"
// the folder is the image's own folder. Fails when the image's file name is
// missing or not UTF-8, when renaming needs an extension the name lacks,
// and for "date_filename" when the capture time is neither an EXIF date
// ("2024:01:15 10:20:30") nor a creation time ("2024-01-15T10:20:30.000Z").
// Success when the request names one folder to write into: the original
// photos' own, or an absolute path. An empty or relative folder would
// depend on where the program was started, and is refused with "the
// destination folder "<path>" is not an absolute path". Nothing is written
// outside that folder: a subfolder that is an absolute path or has a ".."
// step, and a custom name in use that holds "/", ".." or a NUL character,
// are refused with the texts below, which the page's form shows under those
// fields; so is a folder or subfolder with a NUL character, which the file
// system would take for the end of the path. A custom name in use that is
// empty or blank would leave only the extension, a hidden file or a name
// that says nothing, and is refused too.
utils::Status check_export_folder(const ExportSettings& settings);
inline constexpr const char* kNameOutside = "A file name cannot contain a slash (/), two dots (..) or a NUL character";
inline constexpr const char* kNameBlank = "A file name cannot be empty or only blanks";

utils::Result<std::filesystem::path> get_export_file_path(const db::Image& image, const ExportSettings& settings,
                                                          uint64_t sequence);

// The planned targets of a request's images, numbered by their position.
// An image whose path cannot be computed is left out (and logged).
std::vector<ExportOutputPath> export_output_paths(const std::vector<db::Image>& images, const ExportSettings& settings);

}  // namespace image_helpers
