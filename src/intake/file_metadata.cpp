/*
 * Gives db::read_file_metadata a size reader for HEIF files, which passes on the displayed size as
 * a db::PixelSize, or none.
 */
#include "intake/file_metadata.hpp"

#include "image_helpers/heif_size.hpp"

namespace intake {

std::optional<db::PixelSize> heif_pixel_size(const std::string& path) {
  auto shown = image_helpers::heif_displayed_size(path);
  if (!shown) return std::nullopt;
  return db::PixelSize{shown->first, shown->second};
}

db::FileMetadata read_file_metadata(const std::string& path) { return db::read_file_metadata(path, heif_pixel_size); }

}  // namespace intake
