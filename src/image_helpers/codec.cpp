// Shared parts of the codec layer: format choice, pixel conversion,
// orientation, resampling, EXIF orientation and base64.
#include "image_helpers/codec.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "image_helpers/codec_internal.hpp"

namespace image_helpers {

namespace detail {

// The side limits must be tested before the product: two sides of at most 24 bits multiply to at
// most 48 bits, so the 64-bit product cannot wrap and slip under `kMaxPixels`.
bool dimensions_ok(uint64_t width, uint64_t height) {
  return width > 0 && height > 0 && width <= 0xFFFFFFu && height <= 0xFFFFFFu && width * height <= kMaxPixels;
}

// An empty PNG, for instance, reads "Format error decoding Png: the file is empty".
Error decode_error(ImageFormat format, const std::string& message) {
  return Error::text(std::string("Format error decoding ") + format_name(format) + ": " + message);
}

DecodedImage make_image8(uint32_t width, uint32_t height, uint8_t channels) {
  DecodedImage img;
  img.width = img.full_width = width;
  img.height = img.full_height = height;
  img.channels = channels;
  img.bits = 8;
  // Widening the first factor makes the whole product `size_t`, so it does not wrap at 32 bits.
  // The new samples start at zero.
  img.data.resize(size_t(width) * height * channels);
  return img;
}

}  // namespace detail

// Goes by the name alone and never opens the file. "photo.JPG" gives Jpeg; ".png" has no extension
// in `std::filesystem` terms and "photo." has only the dot, so both give none.
std::optional<ImageFormat> format_from_extension(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  if (ext.size() < 2) return std::nullopt;
  ext = ext.substr(1);
  // Lower-cased by hand for ASCII letters only, so the result does not depend on the locale.
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (ext == "jpg" || ext == "jpeg") return ImageFormat::Jpeg;
  if (ext == "png") return ImageFormat::Png;
  if (ext == "bmp") return ImageFormat::Bmp;
  if (ext == "gif") return ImageFormat::Gif;
  if (ext == "ico") return ImageFormat::Ico;
  if (ext == "tiff" || ext == "tif") return ImageFormat::Tiff;
  if (ext == "webp") return ImageFormat::WebP;
  if (ext == "avif") return ImageFormat::Avif;
  if (ext == "heic" || ext == "heif") return ImageFormat::Heif;
  return std::nullopt;
}

const char* format_name(ImageFormat format) {
  switch (format) {
    case ImageFormat::Jpeg: return "Jpeg";
    case ImageFormat::Png: return "Png";
    case ImageFormat::Bmp: return "Bmp";
    case ImageFormat::Gif: return "Gif";
    case ImageFormat::Ico: return "Ico";
    case ImageFormat::Tiff: return "Tiff";
    case ImageFormat::WebP: return "WebP";
    case ImageFormat::Avif: return "Avif";
    case ImageFormat::Heif: return "Heif";
  }
  return "Unknown";
}

// The vector gets its size from inside `read_file_into`, once the file has been opened and
// checked. An empty file gives an empty vector, not an error; `decode_memory` is what refuses it.
Result<std::vector<uint8_t>> read_file_bytes(const std::filesystem::path& path) {
  std::vector<uint8_t> bytes;
  if (auto st = read_file_into(path, [&](size_t size) {
        bytes.resize(size);
        return bytes.data();
      });
      !st) {
    return std::move(st).error();
  }
  return bytes;
}

// `buffer_for` is called at most once, after every check on the file has passed, and must return
// room for the size it is given. If a later read fails, that buffer may be partly filled, so its
// content counts only when the status is ok. Bytes appended to the file after the size was taken
// are not read.
utils::Status read_file_into(const std::filesystem::path& path, const std::function<uint8_t*(size_t)>& buffer_for,
                             uint64_t max_size) {
  auto fail = [&](int err) { return Error::text(path.string() + ": " + std::strerror(err)); };
  // Opened without blocking, so that a FIFO cannot hold the caller up;
  // only regular files are read, and only up to the limit.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(errno);
  // Closes the descriptor on each of the returns below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(errno);
  if (S_ISDIR(st.st_mode)) return Error::text(path.string() + ": Is a directory");
  if (!S_ISREG(st.st_mode)) return Error::text(path.string() + ": not a regular file");
  // Checked before `buffer_for`, so an oversized file causes no allocation.
  if (uint64_t(st.st_size) > max_size) {
    return Error::text(path.string() + ": the file is too large to read (" + std::to_string(st.st_size) +
                       " bytes; the limit is " + std::to_string(max_size) + ")");
  }
  const size_t size = size_t(st.st_size);
  // For an empty file the size is 0 and the loop does not run, so the pointer returned here is not
  // used and may be null.
  uint8_t* out = buffer_for(size);
  size_t done = 0;
  while (done < size) {
    // `read` may deliver less than was asked for, so the loop goes on from `done` until the size
    // is reached.
    const ssize_t n = ::read(fd, out + done, size - done);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(errno);
    }
    if (n == 0) return Error::text(path.string() + ": the file became shorter while it was read");
    done += size_t(n);
  }
  return utils::ok_status();
}

// The caller's `format` picks the decoder; the bytes are not examined to correct it. Only the JPEG
// decoder receives `hint`. Avif and Heif share one decoder, which is told which of the two was
// asked for.
Result<DecodedImage> decode_memory(const uint8_t* bytes, size_t size, ImageFormat format, DecodeHint hint) {
  if (size == 0) return detail::decode_error(format, "the file is empty");
  switch (format) {
    case ImageFormat::Jpeg: return detail::decode_jpeg(bytes, size, hint);
    case ImageFormat::Png: return detail::decode_png(bytes, size);
    case ImageFormat::Bmp: return detail::decode_bmp(bytes, size);
    case ImageFormat::Ico: return detail::decode_ico(bytes, size);
    case ImageFormat::Gif: return detail::decode_gif(bytes, size);
    case ImageFormat::Tiff: return detail::decode_tiff(bytes, size);
    case ImageFormat::WebP: return detail::decode_webp(bytes, size);
    case ImageFormat::Avif:
    case ImageFormat::Heif: return detail::decode_heif(bytes, size, format);
  }
  return detail::decode_error(format, "no decoder");
}

Result<DecodedImage> decode_file(const std::filesystem::path& path, ImageFormat format, DecodeHint hint) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::move(bytes).error();
  return decode_memory(bytes->data(), bytes->size(), format, hint);
}

// A limit of 0 leaves that side unbounded, and a size already within the limits is returned as it
// is, never enlarged. Otherwise the smaller ratio scales both sides: 4000x3000 into 1000x1000
// takes min(0.25, 0.333) and gives 1000x750.
void fit_size(uint32_t w, uint32_t h, uint32_t max_w, uint32_t max_h, uint32_t& out_w, uint32_t& out_h) {
  out_w = w;
  out_h = h;
  const bool within = (max_w == 0 || w <= max_w) && (max_h == 0 || h <= max_h);
  if (within) return;
  float s = 0;
  bool have = false;
  if (max_w != 0) {
    s = float(max_w) / float(w);
    have = true;
  }
  if (max_h != 0) {
    const float sh = float(max_h) / float(h);
    s = have ? std::min(s, sh) : sh;
  }
  // Converting a float outside the range of `uint32_t` is undefined, so such values are caught
  // before the cast. A side never falls below 1: 10000x10 into 100x100 scales the height to 0.1,
  // which rounds to 0 and is raised to 1.
  auto side = [s](uint32_t v) -> uint32_t {
    const float r = std::round(float(v) * s);
    uint32_t out;
    if (std::isnan(r) || r <= 0) out = 0;
    else if (r >= 4294967296.0f) out = 0xFFFFFFFFu;
    else out = static_cast<uint32_t>(r);
    return out < 1 ? 1 : out;
  };
  out_w = side(w);
  out_h = side(h);
}

namespace {

// Adding half the divisor rounds to the nearest step: 128 becomes 0 and 129 becomes 1, while 65535
// becomes 255. The largest intermediate value is below 2^24, so 32 bits are enough.
inline uint8_t to8(uint16_t v) { return static_cast<uint8_t>((uint32_t(v) * 255 + 32767) / 65535); }

// Calls `f` with each pixel's index and its colour widened to 8-bit RGBA. Nothing is
// bounds-checked here, so callers must have passed `buffer_matches` first; its limit of four
// channels is also what keeps `px` from overflowing.
template <class F>
void for_each_pixel8(const DecodedImage& img, F f) {
  const size_t n = size_t(img.width) * img.height;
  const size_t ch = img.channels;
  uint8_t px[4];
  for (size_t i = 0; i < n; ++i) {
    for (size_t c = 0; c < ch; ++c) {
      px[c] = img.bits == 16 ? to8(img.data16[i * ch + c]) : img.data[i * ch + c];
    }
    uint8_t r, g, b, a = 255;
    // One or two channels are grey, repeated into all three colours. The second or fourth channel
    // is alpha; without one the pixel is opaque.
    switch (ch) {
      case 1: r = g = b = px[0]; break;
      case 2: r = g = b = px[0]; a = px[1]; break;
      case 3: r = px[0]; g = px[1]; b = px[2]; break;
      default: r = px[0]; g = px[1]; b = px[2]; a = px[3]; break;
    }
    f(i, r, g, b, a);
  }
}

// Any bit depth other than 16 is taken to mean the samples are in `data`, the same choice
// `for_each_pixel8` makes, so the two must change together.
bool buffer_matches(const DecodedImage& img) {
  const size_t need = size_t(img.width) * img.height * img.channels;
  return img.channels >= 1 && img.channels <= 4 && (img.bits == 16 ? img.data16.size() : img.data.size()) == need;
}

}  // namespace

// Alpha is dropped without blending, so a transparent pixel shows whatever colour is stored under
// it. A buffer of the wrong size gives an empty image, as it does in the two conversions below.
RgbImage to_rgb8(const DecodedImage& image) {
  RgbImage out;
  if (!buffer_matches(image)) return out;
  out.width = image.width;
  out.height = image.height;
  out.pixels.resize(size_t(image.width) * image.height * 3);
  uint8_t* p = out.pixels.data();
  for_each_pixel8(image, [p](size_t i, uint8_t r, uint8_t g, uint8_t b, uint8_t) {
    p[i * 3] = r;
    p[i * 3 + 1] = g;
    p[i * 3 + 2] = b;
  });
  return out;
}

RgbImage to_rgb8_over_white(const DecodedImage& image) {
  RgbImage out;
  if (!buffer_matches(image)) return out;
  out.width = image.width;
  out.height = image.height;
  out.pixels.resize(size_t(image.width) * image.height * 3);
  uint8_t* p = out.pixels.data();
  for_each_pixel8(image, [p](size_t i, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    // White contributes what alpha leaves over, and 127 rounds the division. A sample of 200 with
    // alpha 128 gives (25600 + 32385 + 127) / 255 = 227; alpha 0 gives 255 and alpha 255 gives the
    // sample back.
    const uint32_t white = 255u * (255u - a);
    p[i * 3] = uint8_t((r * a + white + 127) / 255);
    p[i * 3 + 1] = uint8_t((g * a + white + 127) / 255);
    p[i * 3 + 2] = uint8_t((b * a + white + 127) / 255);
  });
  return out;
}

RgbaImage to_rgba8(const DecodedImage& image) {
  RgbaImage out;
  if (!buffer_matches(image)) return out;
  out.width = image.width;
  out.height = image.height;
  out.pixels.resize(size_t(image.width) * image.height * 4);
  uint8_t* p = out.pixels.data();
  for_each_pixel8(image, [p](size_t i, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    p[i * 4] = r;
    p[i * 4 + 1] = g;
    p[i * 4 + 2] = b;
    p[i * 4 + 3] = a;
  });
  return out;
}

// Returns none for a zero side or a pixel buffer that does not fit its dimensions, and a plain
// copy when the size does not change.
std::optional<RgbaImage> resample_nearest(const RgbaImage& src, uint32_t width, uint32_t height) {
  if (src.width == 0 || src.height == 0 || width == 0 || height == 0) return std::nullopt;
  if (src.pixels.size() != size_t(src.width) * src.height * 4) return std::nullopt;
  if (width == src.width && height == src.height) return src;
  RgbaImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(size_t(width) * height * 4);
  // Source columns are the same for every row, so they are worked out once.
  std::vector<uint32_t> xs(width);
  for (uint32_t x = 0; x < width; ++x) {
    // Sample at the centre of each target pixel.
    uint64_t sx = (uint64_t(2 * uint64_t(x) + 1) * src.width) / (2 * uint64_t(width));
    xs[x] = static_cast<uint32_t>(std::min<uint64_t>(sx, src.width - 1));
  }
  for (uint32_t y = 0; y < height; ++y) {
    // This is (y + 0.5) * source / target in whole numbers, doubled to avoid the fraction.
    // Shrinking 4 rows to 2 picks rows 1 and 3; enlarging 2 to 4 picks 0, 0, 1, 1.
    uint64_t sy = (uint64_t(2 * uint64_t(y) + 1) * src.height) / (2 * uint64_t(height));
    sy = std::min<uint64_t>(sy, src.height - 1);
    const uint8_t* row = src.pixels.data() + sy * src.width * 4;
    uint8_t* dst = out.pixels.data() + size_t(y) * width * 4;
    for (uint32_t x = 0; x < width; ++x) std::memcpy(dst + size_t(x) * 4, row + size_t(xs[x]) * 4, 4);
  }
  return out;
}

namespace {

// Moves pixels of `cpp` samples each into the upright position for an
// EXIF orientation; swaps width and height for 5 to 8.
template <class T>
std::vector<T> orient_samples(const std::vector<T>& src, uint32_t& w, uint32_t& h, size_t cpp, int orientation) {
  // `w` and `h` are references overwritten at the end, so the source size is kept here for the
  // index arithmetic.
  const uint32_t W = w, H = h;
  const bool swap = orientation >= 5;
  const uint32_t ow = swap ? H : W, oh = swap ? W : H;
  std::vector<T> out(src.size());
  for (uint32_t oy = 0; oy < oh; ++oy) {
    for (uint32_t ox = 0; ox < ow; ++ox) {
      uint32_t sx, sy;
      // Each target position looks up the source pixel that belongs there. With 6, target (0, 0)
      // reads the bottom left pixel, a quarter turn clockwise; with 8 it reads the top right one,
      // a quarter turn the other way. 5 and 7 mirror across a diagonal.
      switch (orientation) {
        case 2: sx = W - 1 - ox; sy = oy; break;
        case 3: sx = W - 1 - ox; sy = H - 1 - oy; break;
        case 4: sx = ox; sy = H - 1 - oy; break;
        case 5: sx = oy; sy = ox; break;
        case 6: sx = oy; sy = H - 1 - ox; break;
        case 7: sx = W - 1 - oy; sy = H - 1 - ox; break;
        case 8: sx = W - 1 - oy; sy = ox; break;
        default: sx = ox; sy = oy; break;
      }
      std::memcpy(&out[(size_t(oy) * ow + ox) * cpp], &src[(size_t(sy) * W + sx) * cpp], cpp * sizeof(T));
    }
  }
  w = ow;
  h = oh;
  return out;
}

}  // namespace

DecodedImage apply_orientation(DecodedImage image, int orientation) {
  // An orientation of 1 or outside the EXIF range leaves the image untouched, its `orientation`
  // field included.
  if (orientation < 2 || orientation > 8 || !buffer_matches(image)) return image;
  uint32_t w = image.width, h = image.height;
  if (image.bits == 16) {
    image.data16 = orient_samples(image.data16, w, h, image.channels, orientation);
  } else {
    image.data = orient_samples(image.data, w, h, image.channels, orientation);
  }
  image.width = w;
  image.height = h;
  // The full size must turn along with the pixels, or it would describe the image lying on its
  // side.
  if (orientation >= 5) std::swap(image.full_width, image.full_height);
  // The pixels are upright now; leaving the old value would let a later caller turn them twice.
  image.orientation = 1;
  return image;
}

RgbaImage apply_orientation(RgbaImage image, int orientation) {
  if (orientation < 2 || orientation > 8 || image.pixels.size() != size_t(image.width) * image.height * 4) {
    return image;
  }
  // `orient_samples` updates the image's own width and height through its references, while the
  // old pixels stay in place until it returns.
  image.pixels = orient_samples(image.pixels, image.width, image.height, 4, orientation);
  return image;
}

// Anything malformed, truncated or without the tag gives 1, meaning upright, so callers need no
// error path. Only the first directory of the TIFF structure is searched.
int exif_orientation(const uint8_t* p, size_t n) {
  // The prefix is optional. Once it is skipped, `p` is at the TIFF header, from which the
  // directory offset is counted.
  if (n >= 6 && std::memcmp(p, "Exif\0\0", 6) == 0) {
    p += 6;
    n -= 6;
  }
  if (n < 8) return 1;
  bool le;
  if (p[0] == 'I' && p[1] == 'I') le = true;
  else if (p[0] == 'M' && p[1] == 'M') le = false;
  else return 1;
  auto u16 = [&](size_t off) -> uint32_t {
    return le ? uint32_t(p[off]) | uint32_t(p[off + 1]) << 8 : uint32_t(p[off]) << 8 | uint32_t(p[off + 1]);
  };
  auto u32 = [&](size_t off) -> uint32_t {
    return le ? u16(off) | u16(off + 2) << 16 : u16(off) << 16 | u16(off + 2);
  };
  if (u16(2) != 42) return 1;
  // Kept in 64 bits so that adding to an offset near the 32-bit limit cannot wrap past the bounds
  // checks.
  const uint64_t ifd = u32(4);
  if (ifd + 2 > n) return 1;
  const uint32_t count = u16(ifd);
  for (uint32_t i = 0; i < count; ++i) {
    // Entries of 12 bytes follow the 2-byte count: with the directory at 8, they start at 10, 22,
    // 34. A count larger than the data holds ends at the check below.
    const uint64_t e = ifd + 2 + uint64_t(i) * 12;
    if (e + 12 > n) break;
    if (u16(e) == 0x0112) {
      const uint32_t type = u16(e + 2);
      // Type 3 is a 16-bit value and 4 a 32-bit one. Width matters in big-endian data: a 32-bit 6
      // is stored as 0, 0, 0, 6, and reading just two bytes would give 0. Other types become 0 and
      // so give 1.
      const uint32_t v = type == 3 ? u16(e + 8) : type == 4 ? u32(e + 8) : 0;
      return (v >= 1 && v <= 8) ? int(v) : 1;
    }
  }
  return 1;
}

std::string base64_encode(const uint8_t* bytes, size_t size) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for every started group of three bytes, padding included.
  out.reserve((size + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
    // `v` has only 24 bits, so its top six need no mask.
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left over gives two characters and "==", two give three and "=". The single byte 0x4D
  // becomes indices 19 and 16, hence "TQ==".
  if (i < size) {
    uint32_t v = uint32_t(bytes[i]) << 16;
    if (i + 1 < size) v |= uint32_t(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < size ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace image_helpers
