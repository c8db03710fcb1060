// PNG decoding through libpng's simplified interface.
#include <csetjmp>
#include <cstring>

#include <png.h>

#include "image_helpers/decode_internal.hpp"

namespace image_helpers {

namespace detail {

// Decodes a PNG held in memory into 8-bit gray, gray-alpha, RGB or RGBA, whichever keeps the
// file's colour and alpha. The header is read first, so an oversized image is refused before its
// pixel buffer is allocated.
Result<DecodedImage> decode_png(const uint8_t* bytes, size_t size) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes, size)) {
    std::string msg = image.message;
    png_image_free(&image);
    return decode_error(ImageFormat::Png, msg);
  }
  if (auto refused = size_refusal(ImageFormat::Png, image.width, image.height, 4)) {
    png_image_free(&image);
    return std::move(*refused);
  }
  // 16-bit files without colour-space chunks are read as sRGB data, as
  // every viewer shows them.
  image.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;
  const bool alpha = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  const bool color = (image.format & PNG_FORMAT_FLAG_COLOR) != 0;
  uint8_t channels;
  if (color) {
    // Assigning the format whole also clears the linear and colour-map flags, so 16-bit and
    // palette files come out as plain 8-bit samples.
    image.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
    channels = alpha ? 4 : 3;
  } else {
    image.format = alpha ? PNG_FORMAT_GA : PNG_FORMAT_GRAY;
    channels = alpha ? 2 : 1;
  }
  DecodedImage out = make_image8(image.width, image.height, channels);
  // A row stride of 0 means tightly packed rows: 100 RGB pixels take 300 bytes.
  if (!png_image_finish_read(&image, nullptr, out.data.data(), 0, nullptr)) {
    std::string msg = image.message;
    png_image_free(&image);
    return decode_error(ImageFormat::Png, msg);
  }
  png_image_free(&image);
  return out;
}

}  // namespace detail

}  // namespace image_helpers
