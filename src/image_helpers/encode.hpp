// Encoding 8-bit pixels as PNG or JPEG into memory.
#pragma once

#include <cstdint>
#include <vector>

#include "image_helpers/pixels.hpp"

namespace image_helpers {

Result<std::vector<uint8_t>> encode_png(const RgbaImage& image);
Result<std::vector<uint8_t>> encode_jpeg(const RgbImage& image, int quality = 75);

}  // namespace image_helpers
