// Decoders of the single formats, used by decode_memory.
#pragma once

#include <optional>
#include <string>

#include "image_helpers/decode.hpp"
#include "image_helpers/pixels.hpp"

namespace image_helpers::detail {

// The largest image that is decoded: above the largest camera files (150
// megapixels, medium format, 16 bits per sample), far below what a small
// file's header can claim. Checked from the header, before the pixels are
// allocated, so that no single image takes more than about 1.5 GB.
constexpr uint64_t kMaxPixels = 200ull * 1000 * 1000;
// The most that an image's decoded pixels may take (a 150-megapixel RGB
// image of 16 bits per sample takes 0.9 GB).
constexpr uint64_t kMaxDecodedBytes = 1ull << 30;
bool dimensions_ok(uint64_t width, uint64_t height);
// Why an image of this size is not decoded, with `bytes_per_pixel` bytes
// for each pixel of what the decoder holds at once: "image of W × H pixels
// is too large" past the limits, the format's "image dimensions out of
// range" for a zero or absurd side; none when it may be decoded.
std::optional<Error> size_refusal(ImageFormat format, uint64_t width, uint64_t height, uint64_t bytes_per_pixel);

Error decode_error(ImageFormat format, const std::string& message);

Result<DecodedImage> decode_jpeg(const uint8_t* bytes, size_t size, DecodeHint hint);
Result<DecodedImage> decode_png(const uint8_t* bytes, size_t size);
Result<DecodedImage> decode_bmp(const uint8_t* bytes, size_t size);
Result<DecodedImage> decode_ico(const uint8_t* bytes, size_t size);
Result<DecodedImage> decode_gif(const uint8_t* bytes, size_t size);
Result<DecodedImage> decode_tiff(const uint8_t* bytes, size_t size);
// The same read from an open regular file of `size` bytes, as needed.
Result<DecodedImage> decode_tiff_fd(int fd, uint64_t size, bool eight_bit);
Result<DecodedImage> decode_webp(const uint8_t* bytes, size_t size);
Result<DecodedImage> decode_heif(const uint8_t* bytes, size_t size, ImageFormat format);

// An 8-bit image of the given layout, its buffer allocated.
DecodedImage make_image8(uint32_t width, uint32_t height, uint8_t channels);

}  // namespace image_helpers::detail
