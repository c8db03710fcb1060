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
  // Thumbnails: the Paeth filter and run-length deflate at level 1. On
  // camera photos (bench_thumbnail_png) zlib's level 6 makes files 3 %
  // smaller in 4.5 times the time, level 9 4 % smaller in 10 times the time.
  Fast,
};

// The encoder's settings, for a caller that weighs them against each other.
struct PngSettings {
  int level = 3;      // zlib's, 0-9
  int filters = -1;   // libpng's PNG_FILTER_* mask; -1: libpng's choice
  int strategy = -1;  // zlib's Z_* strategy; -1: libpng's choice
};
PngSettings png_settings(PngCompression compression);

// A non-empty `icc` is embedded as the file's ICC colour profile (PNG's
// iCCP chunk, JPEG's APP2 segments); the pixel values are written as they
// are. An image without a pixel that is not fully opaque is written as RGB,
// without the alpha channel that would only repeat 255.
Result<std::vector<uint8_t>> encode_png(const RgbaImage& image, PngCompression compression = PngCompression::Compact,
                                        const std::vector<uint8_t>& icc = {});
Result<std::vector<uint8_t>> encode_png(const RgbaImage& image, const PngSettings& settings,
                                        const std::vector<uint8_t>& icc = {});
Result<std::vector<uint8_t>> encode_jpeg(const RgbImage& image, int quality = 75, const std::vector<uint8_t>& icc = {});

}  // namespace image_helpers
