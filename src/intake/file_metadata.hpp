// The catalog's readers of a file's metadata, with the displayed size of
// HEIF, HEIC and AVIF files read from their own boxes.
#pragma once

#include <optional>
#include <string>

#include "db/exif.hpp"

namespace intake {

// The size a HEIF-family file is shown at, after its rotation and mirroring;
// none when the file cannot be read as HEIF or tells no size.
std::optional<db::PixelSize> heif_pixel_size(const std::string& path);

// db::read_file_metadata, HEIF-family files sized by heif_pixel_size.
db::FileMetadata read_file_metadata(const std::string& path);

}  // namespace intake
