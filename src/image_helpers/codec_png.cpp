// PNG through libpng's simplified interface.
#include <csetjmp>
#include <cstring>

#include <png.h>

#include "image_helpers/codec_internal.hpp"

namespace image_helpers {

namespace detail {

// Decodes PNG bytes to 8-bit grey, grey with alpha, RGB or RGBA, and encodes RGBA pixels to PNG
// bytes. Decoding runs in two steps: the header read fills in size and format, and the final read
// converts into a buffer allocated in between. Encoding uses libpng's row writer, whose callbacks
// share one PngSink for output and error text. Decode failures come back as return values, while
// encode failures jump to the setjmp point in encode_png.
Result<DecodedImage> decode_png(const uint8_t* bytes, size_t size) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes, size)) {
    std::string msg = image.message;
    png_image_free(&image);
    return decode_error(ImageFormat::Png, msg);
  }
  if (!dimensions_ok(image.width, image.height)) {
    png_image_free(&image);
    return decode_error(ImageFormat::Png, "image dimensions out of range");
  }
  // 16-bit files without colour-space chunks are read as sRGB data, as
  // every viewer shows them.
  image.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;
  const bool alpha = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  const bool color = (image.format & PNG_FORMAT_FLAG_COLOR) != 0;
  uint8_t channels;
  if (color) {
    // Replacing the whole format asks libpng for plain 8-bit samples, so palette and 16-bit files
    // are converted too. The alpha and colour flags had to be read before this overwrites them.
    image.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
    channels = alpha ? 4 : 3;
  } else {
    image.format = alpha ? PNG_FORMAT_GA : PNG_FORMAT_GRAY;
    channels = alpha ? 2 : 1;
  }
  DecodedImage out = make_image8(image.width, image.height, channels);
  // A row stride of 0 means tightly packed rows, width times channels bytes, which is the layout
  // make_image8 allocates. No background is needed because alpha is kept whenever the file has it.
  if (!png_image_finish_read(&image, nullptr, out.data.data(), 0, nullptr)) {
    std::string msg = image.message;
    png_image_free(&image);
    return decode_error(ImageFormat::Png, msg);
  }
  png_image_free(&image);
  return out;
}

}  // namespace detail

namespace {

struct PngSink {
  std::vector<uint8_t> bytes;
  std::string error;
};

void png_write_bytes(png_structp png, png_bytep data, png_size_t len) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  sink->bytes.insert(sink->bytes.end(), data, data + len);
}
// Nothing to flush: the bytes are already in the sink's vector.
void png_flush_bytes(png_structp) {}
// libpng requires that an error handler does not return, so the text is saved first and control
// then jumps to the setjmp in encode_png.
void png_on_error(png_structp png, png_const_charp msg) {
  auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
  sink->error = msg ? msg : "unknown error";
  png_longjmp(png, 1);
}
void png_on_warning(png_structp, png_const_charp) {}

}  // namespace

// One pass straight into memory (the simplified interface compresses twice
// when the size is not known in advance).
Result<std::vector<uint8_t>> encode_png(const RgbaImage& rgba) {
  // The buffer must be exactly four bytes a pixel, since rows are later addressed without further
  // checks: 2 by 3 pixels need 24 bytes.
  if (rgba.width == 0 || rgba.height == 0 || rgba.pixels.size() != size_t(rgba.width) * rgba.height * 4) {
    return Error::text("Error encoding Png: the image has no pixels");
  }
  PngSink sink;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, png_on_error, png_on_warning);
  if (!png) return Error::text("Error encoding Png: out of memory");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return Error::text("Error encoding Png: out of memory");
  }
  // setjmp gives 0 on the first pass; a libpng error in the calls below arrives here again with 1,
  // and the structs are freed before the message is returned.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return Error::text("Error encoding Png: " + sink.error);
  }
  png_set_write_fn(png, &sink, png_write_bytes, png_flush_bytes);
  // Thumbnails are made often and stored once: a faster zlib level costs
  // little in size.
  png_set_compression_level(png, 3);
  png_set_IHDR(png, info, rgba.width, rgba.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (uint32_t y = 0; y < rgba.height; ++y) {
    // Rows are packed, so at width 100 row 2 starts at byte 800. The cast to size_t keeps the
    // product from wrapping at 32 bits.
    png_write_row(png, const_cast<png_bytep>(rgba.pixels.data() + size_t(y) * rgba.width * 4));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::move(sink.bytes);
}

}  // namespace image_helpers
