// Decoders of the single formats, used by decode_memory.
#pragma once

#include <string>

#include "image_helpers/decode.hpp"
#include "image_helpers/pixels.hpp"

namespace image_helpers::detail {

// Refuses sizes no photo has (and that a damaged header may claim), so
// that no decoder allocates gigabytes for a broken file.
constexpr uint64_t kMaxPixels = 400ull * 1000 * 1000;
bool dimensions_ok(uint64_t width, uint64_t height);

Error decode_error(ImageFormat format, const std::string& message);

Result<DecodedImage> decode_jpeg(const uint8_t* bytes, size_t size, DecodeHint hint);
Result<DecodedImage> decode_png(const uint8_t* bytes, size_t size);
Result<DecodedImage> decode_bmp(const uint8_t* bytes, size_t size);
Result<DecodedImage> decode_ico(const uint8_t* bytes, size_t size);
Result<DecodedImage> decode_gif(const uint8_t* bytes, size_t size);
Result<DecodedImage> decode_tiff(const uint8_t* bytes, size_t size);
Result<DecodedImage> decode_webp(const uint8_t* bytes, size_t size);
Result<DecodedImage> decode_heif(const uint8_t* bytes, size_t size, ImageFormat format);

// An 8-bit image of the given layout, its buffer allocated.
DecodedImage make_image8(uint32_t width, uint32_t height, uint8_t channels);

}  // namespace image_helpers::detail
