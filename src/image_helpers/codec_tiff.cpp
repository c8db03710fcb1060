// TIFF through libtiff, read from memory as 8-bit RGBA in stored order.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <tiffio.h>

#include "image_helpers/codec_internal.hpp"

namespace image_helpers::detail {
namespace {

// Decodes a TIFF held in memory by giving libtiff a set of file callbacks over a MemoryFile.
// decode_tiff opens the handle, checks the dimensions, and lets libtiff's RGBA reader convert the
// image to 8-bit pixels. The same MemoryFile collects the first error message, which the failure
// returns prefer to their own fallback text. It must outlive the TIFF handle, which is closed on
// return.
struct MemoryFile {
  const uint8_t* bytes;
  toff_t size;
  toff_t pos;
  std::string error;
};

tsize_t mem_read(thandle_t h, tdata_t buf, tsize_t len) {
  auto* f = static_cast<MemoryFile*>(h);
  // A seek may leave the position past the end; returning 0 here keeps the unsigned subtraction
  // below from wrapping.
  if (len <= 0 || f->pos >= f->size) return 0;
  const toff_t n = std::min<toff_t>(toff_t(len), f->size - f->pos);
  std::memcpy(buf, f->bytes + f->pos, n);
  f->pos += n;
  return tsize_t(n);
}
tsize_t mem_write(thandle_t, tdata_t, tsize_t) { return -1; }
toff_t mem_seek(thandle_t h, toff_t off, int whence) {
  auto* f = static_cast<MemoryFile*>(h);
  uint64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f->pos : f->size;
  const int64_t signed_off = int64_t(off);
  // Backward seeks arrive as wrapped unsigned offsets. From base 100, an offset of -20 gives 80
  // through modular addition, while -120 is refused because it would land before the start.
  if (whence != SEEK_SET && signed_off < 0 && uint64_t(-signed_off) > base) return toff_t(-1);
  f->pos = base + off;
  return f->pos;
}
int mem_close(thandle_t) { return 0; }
toff_t mem_size(thandle_t h) { return static_cast<MemoryFile*>(h)->size; }
// Returning 0 declines mapping, so the data is read through mem_read.
int mem_map(thandle_t, tdata_t*, toff_t*) { return 0; }
void mem_unmap(thandle_t, tdata_t, toff_t) {}

int on_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* f = static_cast<MemoryFile*>(user);
  // Only the first message is kept, as later ones are often consequences of it.
  if (f->error.empty()) {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    f->error = (module && *module) ? std::string(module) + ": " + buf : buf;
  }
  // Nonzero marks the message as handled, so libtiff does not pass it on to its global handler.
  return 1;
}
int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

}  // namespace

Result<DecodedImage> decode_tiff(const uint8_t* bytes, size_t size) {
  MemoryFile file{bytes, toff_t(size), 0, {}};
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(opts, on_error, &file);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, on_warning, &file);
  // Caps one libtiff allocation at four bytes for each of kMaxPixels, so that sizes claimed by a
  // file cannot demand more at once.
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts, tmsize_t(kMaxPixels) * 4);
  TIFF* tif = TIFFClientOpenExt("memory", "rm", &file, mem_read, mem_write, mem_seek, mem_close, mem_size, mem_map,
                                mem_unmap, opts);
  // libtiff has copied the settings by now, so the options can go whether or not the open
  // succeeded.
  TIFFOpenOptionsFree(opts);
  auto fail = [&](const std::string& fallback) {
    return decode_error(ImageFormat::Tiff, file.error.empty() ? fallback : file.error);
  };
  if (!tif) return fail("cannot read the TIFF header");
  struct Closer {
    TIFF* t;
    ~Closer() { TIFFClose(t); }
  } closer{tif};
  // Starting at 0 makes a missing size tag fail the dimension check.
  uint32_t w = 0, h = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  if (!dimensions_ok(w, h)) return fail("image dimensions out of range");
  uint16_t orientation = ORIENTATION_TOPLEFT;
  TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
  char emsg[1024] = "";
  if (!TIFFRGBAImageOK(tif, emsg)) return fail(emsg);
  TIFFRGBAImage img;
  // The 0 tells libtiff not to stop at the first strip or tile that fails to decode.
  if (!TIFFRGBAImageBegin(&img, tif, 0, emsg)) return fail(emsg);
  // Rows come back in the order they are stored; the caller turns the
  // image upright by the orientation tag.
  img.req_orientation = img.orientation;
  DecodedImage out = make_image8(w, h, 4);
  const int ok = TIFFRGBAImageGet(&img, reinterpret_cast<uint32_t*>(out.data.data()), w, h);
  // Runs before the result is checked, so the reader's buffers are released on failure too.
  TIFFRGBAImageEnd(&img);
  if (!ok) return fail("cannot decode the image data");
  // The raster holds ABGR words; in memory on a little-endian machine that
  // is R, G, B, A already.
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  for (size_t i = 0; i < out.data.size(); i += 4) {
    std::swap(out.data[i], out.data[i + 3]);
    std::swap(out.data[i + 1], out.data[i + 2]);
  }
#endif
  // Values outside 1 to 8 become 1, the upright orientation.
  out.orientation = (orientation >= 1 && orientation <= 8) ? orientation : 1;
  return out;
}

}  // namespace image_helpers::detail
