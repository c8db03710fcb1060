// PNG and JPEG encoding into memory.
#include "image_helpers/encode.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

#include "base/log.hpp"

namespace image_helpers {
namespace {

struct JpegErrorManager {
  jpeg_error_mgr pub;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void on_jpeg_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  longjmp(err->jump, 1);
}

}  // namespace

Result<std::vector<uint8_t>> encode_jpeg(const RgbImage& image, int quality, const std::vector<uint8_t>& icc) {
  if (image.width == 0 || image.height == 0 || image.pixels.size() != size_t(image.width) * image.height * 3) {
    return Error::text("Error encoding Jpeg: the image has no pixels");
  }
  if (image.width > 65500 || image.height > 65500) {
    return Error::text("Error encoding Jpeg: the image is too large for JPEG");
  }
  jpeg_compress_struct cinfo;
  JpegErrorManager err;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = on_jpeg_error;
  unsigned char* mem = nullptr;
  unsigned long mem_size = 0;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::free(mem);
    return Error::text(std::string("Error encoding Jpeg: ") + err.message);
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &mem, &mem_size);
  cinfo.image_width = image.width;
  cinfo.image_height = image.height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  if (!icc.empty()) jpeg_write_icc_profile(&cinfo, icc.data(), static_cast<unsigned int>(icc.size()));
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW rows[1] = {const_cast<uint8_t*>(image.pixels.data() + size_t(cinfo.next_scanline) * image.width * 3)};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::vector<uint8_t> out(mem, mem + mem_size);
  jpeg_destroy_compress(&cinfo);
  std::free(mem);
  return out;
}

namespace {

struct PngSink {
  std::vector<uint8_t> bytes;
  std::string error;
};

void png_write_bytes(png_structp png, png_bytep data, png_size_t len) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  sink->bytes.insert(sink->bytes.end(), data, data + len);
}
void png_flush_bytes(png_structp) {}
void png_on_error(png_structp png, png_const_charp msg) {
  auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
  sink->error = msg ? msg : "unknown error";
  png_longjmp(png, 1);
}
// What libpng only warns about (a carried colour profile that it knows to
// be a broken copy of sRGB, or one it cannot use and leaves out) does not
// keep the image from being written.
void png_on_warning(png_structp, png_const_charp msg) {
  logging::info("Korvel::image_helpers", std::string("PNG encoder: ") + (msg ? msg : "warning"));
}

}  // namespace

PngSettings png_settings(PngCompression compression) {
  PngSettings s;
  if (compression == PngCompression::Fast) {
    // Photographs hold few repeated strings for deflate to find: after the
    // Paeth filter, runs and Huffman codes give nearly all of the gain.
    s.filters = PNG_FILTER_PAETH;
    s.strategy = Z_RLE;
    s.level = 1;
  } else {
    // A faster zlib level than the default costs little in size.
    s.level = 3;
  }
  return s;
}

Result<std::vector<uint8_t>> encode_png(const RgbaImage& rgba, PngCompression compression,
                                        const std::vector<uint8_t>& icc) {
  return encode_png(rgba, png_settings(compression), icc);
}

namespace {

bool is_opaque(const RgbaImage& rgba) {
  const uint8_t* p = rgba.pixels.data();
  const size_t n = rgba.pixels.size();
  uint8_t all = 0xff;
  for (size_t i = 3; i < n; i += 4) all &= p[i];
  return all == 0xff;
}

}  // namespace

// One pass straight into memory (the simplified interface compresses twice
// when the size is not known in advance).
Result<std::vector<uint8_t>> encode_png(const RgbaImage& rgba, const PngSettings& settings,
                                        const std::vector<uint8_t>& icc) {
  if (rgba.width == 0 || rgba.height == 0 || rgba.pixels.size() != size_t(rgba.width) * rgba.height * 4) {
    return Error::text("Error encoding Png: the image has no pixels");
  }
  const bool opaque = is_opaque(rgba);
  PngSink sink;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, png_on_error, png_on_warning);
  if (!png) return Error::text("Error encoding Png: out of memory");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return Error::text("Error encoding Png: out of memory");
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return Error::text("Error encoding Png: " + sink.error);
  }
  png_set_write_fn(png, &sink, png_write_bytes, png_flush_bytes);
  if (settings.filters >= 0) png_set_filter(png, PNG_FILTER_TYPE_BASE, settings.filters);
  if (settings.strategy >= 0) png_set_compression_strategy(png, settings.strategy);
  png_set_compression_level(png, settings.level);
  // Photographs shrink to about half of their raw bytes: one allocation
  // for most files.
  sink.bytes.reserve(size_t(rgba.width) * rgba.height * 2 + 1024);
  png_set_IHDR(png, info, rgba.width, rgba.height, 8, opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Problems libpng could tolerate (such as the check of a profile) are
  // warnings, not errors, as they are for the JPEG encoder, which carries
  // the same profile.
  png_set_benign_errors(png, 1);
  if (!icc.empty())
    png_set_iCCP(png, info, "ICC profile", PNG_COMPRESSION_TYPE_BASE, icc.data(), static_cast<png_uint_32>(icc.size()));
  png_write_info(png, info);
  // The rows stay RGBA: libpng leaves out the fourth byte of each pixel.
  if (opaque) png_set_filler(png, 0, PNG_FILLER_AFTER);
  for (uint32_t y = 0; y < rgba.height; ++y) {
    png_write_row(png, const_cast<png_bytep>(rgba.pixels.data() + size_t(y) * rgba.width * 4));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::move(sink.bytes);
}

}  // namespace image_helpers
