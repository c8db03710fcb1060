// Encoding 8-bit pixels as PNG or JPEG into memory.
#pragma once

#include <cstdint>
#include <vector>

#include "image_helpers/pixels.hpp"

namespace image_helpers {

// How a PNG is compressed; the pixels are the same either way.
enum class PngCompression {
  // Adaptive filters at zlib level 3: the smaller file (exports).
  Compact,
  // The Paeth filter on every row and run-length deflate: a third of the
  // time, and about the same size on photographs (thumbnails).
  Fast,
};

// A non-empty `icc` is embedded as the file's ICC colour profile (PNG's
// iCCP chunk, JPEG's APP2 segments); the pixel values are written as they
// are.
Result<std::vector<uint8_t>> encode_png(const RgbaImage& image, PngCompression compression = PngCompression::Compact,
                                        const std::vector<uint8_t>& icc = {});
Result<std::vector<uint8_t>> encode_jpeg(const RgbImage& image, int quality = 75, const std::vector<uint8_t>& icc = {});

}  // namespace image_helpers
