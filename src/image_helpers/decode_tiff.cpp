// TIFF through libtiff, read from memory in stored order. Strip images of
// the common layouts (gray, RGB and CMYK, 8 or 16 bits or 32-bit float,
// with or without alpha) are read through the scanline interface; the
// rest (palette, YCbCr, bilevel, tiled) through libtiff's RGBA reader.
#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <functional>
#include <optional>

#include <tiffio.h>
#include <unistd.h>

#include <cerrno>

#include "image_helpers/decode_internal.hpp"

namespace image_helpers::detail {
namespace {

// The file's bytes, from memory or read from an open file as libtiff asks
// for them (the whole file is never held).
struct MemoryFile {
  const uint8_t* bytes;
  toff_t size;
  toff_t pos;
  std::string error;
  int fd = -1;
};

tsize_t mem_read(thandle_t h, tdata_t buf, tsize_t len) {
  auto* f = static_cast<MemoryFile*>(h);
  if (len <= 0 || f->pos >= f->size) return 0;
  const toff_t n = std::min<toff_t>(toff_t(len), f->size - f->pos);
  if (f->fd >= 0) {
    toff_t done = 0;
    while (done < n) {
      const ssize_t r = ::pread(f->fd, static_cast<uint8_t*>(buf) + done, size_t(n - done), off_t(f->pos + done));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      done += toff_t(r);
    }
    f->pos += done;
    return tsize_t(done);
  }
  std::memcpy(buf, f->bytes + f->pos, n);
  f->pos += n;
  return tsize_t(n);
}
tsize_t mem_write(thandle_t, tdata_t, tsize_t) { return -1; }
toff_t mem_seek(thandle_t h, toff_t off, int whence) {
  auto* f = static_cast<MemoryFile*>(h);
  uint64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f->pos : f->size;
  const int64_t signed_off = int64_t(off);
  if (whence != SEEK_SET && signed_off < 0 && uint64_t(-signed_off) > base) return toff_t(-1);
  f->pos = base + off;
  return f->pos;
}
int mem_close(thandle_t) { return 0; }
toff_t mem_size(thandle_t h) { return static_cast<MemoryFile*>(h)->size; }
int mem_map(thandle_t, tdata_t*, toff_t*) { return 0; }
void mem_unmap(thandle_t, tdata_t, toff_t) {}

int on_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* f = static_cast<MemoryFile*>(user);
  if (f->error.empty()) {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    f->error = (module && *module) ? std::string(module) + ": " + buf : buf;
  }
  return 1;
}
int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct Layout {
  uint16_t samples = 1;
  uint16_t bits = 8;
  uint16_t format = SAMPLEFORMAT_UINT;
  uint16_t photometric = PHOTOMETRIC_MINISBLACK;
  uint16_t planar = PLANARCONFIG_CONTIG;
  uint16_t colour = 1;         // samples that carry colour (1 gray, 3 RGB, 4 CMYK)
  int alpha = -1;              // index of the alpha sample, or -1
  bool premultiplied = false;  // associated alpha
};

// The layout when the scanline reader handles it; none otherwise.
std::optional<Layout> scanline_layout(TIFF* tif) {
  if (TIFFIsTiled(tif)) return std::nullopt;
  Layout l;
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &l.samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &l.bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &l.format);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &l.planar);
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &l.photometric)) return std::nullopt;
  switch (l.photometric) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE: l.colour = 1; break;
    case PHOTOMETRIC_RGB: l.colour = 3; break;
    case PHOTOMETRIC_SEPARATED: {
      uint16_t inkset = INKSET_CMYK;
      TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &inkset);
      if (inkset != INKSET_CMYK) return std::nullopt;
      l.colour = 4;
      break;
    }
    default: return std::nullopt;
  }
  const bool ints = l.format == SAMPLEFORMAT_UINT && (l.bits == 8 || l.bits == 16);
  const bool floats = l.format == SAMPLEFORMAT_IEEEFP && l.bits == 32;
  if (!ints && !floats) return std::nullopt;
  if (l.samples < l.colour || l.samples > 16) return std::nullopt;
  uint16_t extra_count = 0;
  uint16_t* extra = nullptr;
  if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra) && extra) {
    for (uint16_t i = 0; i < extra_count && l.colour + i < l.samples; ++i) {
      if (extra[i] == EXTRASAMPLE_ASSOCALPHA || extra[i] == EXTRASAMPLE_UNASSALPHA) {
        l.alpha = l.colour + i;
        l.premultiplied = extra[i] == EXTRASAMPLE_ASSOCALPHA;
        break;
      }
    }
  }
  return l;
}

// One sample scaled to 0..1.
inline float sample_at(const uint8_t* row, size_t index, const Layout& l) {
  if (l.bits == 8) return row[index] / 255.0f;
  if (l.bits == 16) {
    uint16_t v;
    std::memcpy(&v, row + index * 2, 2);
    return v / 65535.0f;
  }
  float f;
  std::memcpy(&f, row + index * 4, 4);
  if (!std::isfinite(f)) f = f > 0 ? 1.0f : 0.0f;
  return std::clamp(f, 0.0f, 1.0f);
}

Result<DecodedImage> read_scanlines(TIFF* tif, uint32_t w, uint32_t h, const Layout& l, bool eight_bit,
                                    const std::function<Error(const std::string&)>& fail) {
  const bool deep = l.bits == 16 && !eight_bit;
  // 16-bit samples given as 8 bits round as a 16-bit image converted later
  // would: to the 16-bit value first, then to 8 bits.
  const bool narrowed = l.bits == 16 && eight_bit;
  const uint8_t channels = uint8_t((l.colour == 1 ? 1 : 3) + (l.alpha >= 0 ? 1 : 0));
  DecodedImage out;
  out.width = out.full_width = w;
  out.height = out.full_height = h;
  out.channels = channels;
  out.bits = deep ? 16 : 8;
  const size_t count = size_t(w) * h * channels;
  if (deep) out.data16.resize(count);
  else out.data.resize(count);
  // The samples of every pixel, gathered from one or several planes, as
  // floats in 0..1, one row at a time.
  const tmsize_t line = TIFFScanlineSize(tif);
  const size_t bytes_per_sample = l.bits / 8;
  const size_t per_plane = l.planar == PLANARCONFIG_SEPARATE ? 1 : l.samples;
  if (line <= 0 || size_t(line) < size_t(w) * per_plane * bytes_per_sample) return fail("invalid scanline size");
  std::vector<uint8_t> buf(static_cast<size_t>(line));
  std::vector<float> px(size_t(w) * l.samples);
  std::vector<float> rows;  // all rows of all planes for separate planes
  if (l.planar == PLANARCONFIG_SEPARATE) {
    rows.resize(size_t(w) * h * l.samples);
    for (uint16_t s = 0; s < l.samples; ++s) {
      for (uint32_t y = 0; y < h; ++y) {
        if (TIFFReadScanline(tif, buf.data(), y, s) < 0) return fail("cannot decode the image data");
        float* dst = rows.data() + (size_t(y) * w) * l.samples;
        for (uint32_t x = 0; x < w; ++x) dst[size_t(x) * l.samples + s] = sample_at(buf.data(), x, l);
      }
    }
  }
  auto put = [&](size_t i, float v) {
    v = std::clamp(v, 0.0f, 1.0f);
    if (deep) {
      out.data16[i] = uint16_t(std::lround(v * 65535.0f));
    } else if (narrowed) {
      const uint32_t v16 = uint32_t(std::lround(v * 65535.0f));
      out.data[i] = uint8_t((v16 * 255 + 32767) / 65535);
    } else {
      out.data[i] = uint8_t(std::lround(v * 255.0f));
    }
  };
  for (uint32_t y = 0; y < h; ++y) {
    const float* p;
    if (l.planar == PLANARCONFIG_SEPARATE) {
      p = rows.data() + size_t(y) * w * l.samples;
    } else {
      if (TIFFReadScanline(tif, buf.data(), y, 0) < 0) return fail("cannot decode the image data");
      for (size_t i = 0; i < px.size(); ++i) px[i] = sample_at(buf.data(), i, l);
      p = px.data();
    }
    for (uint32_t x = 0; x < w; ++x) {
      const float* s = p + size_t(x) * l.samples;
      const float a = l.alpha >= 0 ? s[l.alpha] : 1.0f;
      // Associated alpha stores colour multiplied by alpha: undo it so that
      // the pixels are straight colour with their opacity.
      const float un = (l.premultiplied && a > 0) ? 1.0f / a : 1.0f;
      float c[3];
      switch (l.colour) {
        case 1: c[0] = l.photometric == PHOTOMETRIC_MINISWHITE ? 1.0f - s[0] * un : s[0] * un; break;
        case 3:
          c[0] = s[0] * un;
          c[1] = s[1] * un;
          c[2] = s[2] * un;
          break;
        default: {
          const float k = 1.0f - s[3] * un;
          c[0] = (1.0f - s[0] * un) * k;
          c[1] = (1.0f - s[1] * un) * k;
          c[2] = (1.0f - s[2] * un) * k;
          break;
        }
      }
      const size_t o = (size_t(y) * w + x) * channels;
      const int colours = l.colour == 1 ? 1 : 3;
      for (int k = 0; k < colours; ++k) put(o + k, c[k]);
      if (l.alpha >= 0) put(o + colours, a);
    }
  }
  return out;
}

}  // namespace

namespace {

Result<DecodedImage> decode(MemoryFile& file, bool eight_bit);

}  // namespace

Result<DecodedImage> decode_tiff(const uint8_t* bytes, size_t size) {
  MemoryFile file{bytes, toff_t(size), 0, {}};
  return decode(file, false);
}

Result<DecodedImage> decode_tiff_fd(int fd, uint64_t size, bool eight_bit) {
  MemoryFile file{nullptr, toff_t(size), 0, {}, fd};
  return decode(file, eight_bit);
}

namespace {

Result<DecodedImage> decode(MemoryFile& file, bool eight_bit) {
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(opts, on_error, &file);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, on_warning, &file);
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts, tmsize_t(kMaxPixels) * 4);
  TIFF* tif = TIFFClientOpenExt("memory", "rm", &file, mem_read, mem_write, mem_seek, mem_close, mem_size, mem_map,
                                mem_unmap, opts);
  TIFFOpenOptionsFree(opts);
  std::function<Error(const std::string&)> fail = [&](const std::string& fallback) {
    return decode_error(ImageFormat::Tiff, file.error.empty() ? fallback : file.error);
  };
  if (!tif) return fail("cannot read the TIFF header");
  struct Closer {
    TIFF* t;
    ~Closer() { TIFFClose(t); }
  } closer{tif};
  uint32_t w = 0, h = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  if (w == 0 || h == 0) return fail("image dimensions out of range");
  if (auto refused = size_refusal(ImageFormat::Tiff, w, h, 1)) return std::move(*refused);
  uint16_t orientation = ORIENTATION_TOPLEFT;
  TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
  std::vector<uint8_t> icc;
  {
    uint32_t icc_size = 0;
    void* icc_data = nullptr;
    if (TIFFGetField(tif, TIFFTAG_ICCPROFILE, &icc_size, &icc_data) && icc_data && icc_size > 0)
      icc.assign(static_cast<const uint8_t*>(icc_data), static_cast<const uint8_t*>(icc_data) + icc_size);
  }
  const int upright = (orientation >= 1 && orientation <= 8) ? orientation : 1;
  if (auto layout = scanline_layout(tif)) {
    // The image, and for separate planes every plane's samples as floats.
    const uint64_t channels = (layout->colour == 1 ? 1 : 3) + (layout->alpha >= 0 ? 1 : 0);
    uint64_t per_pixel = channels * (layout->bits == 16 && !eight_bit ? 2 : 1);
    if (layout->planar == PLANARCONFIG_SEPARATE) per_pixel += uint64_t(layout->samples) * 4;
    if (auto refused = size_refusal(ImageFormat::Tiff, w, h, per_pixel)) return std::move(*refused);
    auto out = read_scanlines(tif, w, h, *layout, eight_bit, fail);
    if (out) {
      out->orientation = upright;
      out->icc = std::move(icc);
    }
    return out;
  }
  if (auto refused = size_refusal(ImageFormat::Tiff, w, h, 4)) return std::move(*refused);
  char emsg[1024] = "";
  if (!TIFFRGBAImageOK(tif, emsg)) return fail(emsg);
  TIFFRGBAImage img;
  if (!TIFFRGBAImageBegin(&img, tif, 0, emsg)) return fail(emsg);
  // Rows come back in the order they are stored; the caller turns the
  // image upright by the orientation tag.
  img.req_orientation = img.orientation;
  const bool has_alpha = img.alpha != 0;
  DecodedImage out = make_image8(w, h, 4);
  const int ok = TIFFRGBAImageGet(&img, reinterpret_cast<uint32_t*>(out.data.data()), w, h);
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
  // The RGBA reader gives colour premultiplied by alpha (it multiplies
  // unassociated alpha in itself): back to straight colour.
  if (has_alpha) {
    for (size_t i = 0; i < out.data.size(); i += 4) {
      const uint32_t a = out.data[i + 3];
      if (a == 0 || a == 255) continue;
      for (int c = 0; c < 3; ++c)
        out.data[i + c] = uint8_t(std::min<uint32_t>(255, (out.data[i + c] * 255 + a / 2) / a));
    }
  }
  out.orientation = upright;
  out.icc = std::move(icc);
  return out;
}

}  // namespace
}  // namespace image_helpers::detail
