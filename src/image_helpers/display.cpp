// Display encoding: the whole image and thumbnails as base64 text, and
// fitting decoded images into a box.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <functional>
#include <memory>
#include <new>
#include <optional>

#include <sys/stat.h>

#include "image_helpers/helper_process.hpp"
#include "utils/utf8.hpp"
#include "image_helpers/image_helpers.hpp"
#include "base/log.hpp"
#include "base/mapped_text.hpp"
#include "utils/base64.hpp"
#include "utils/json.hpp"

namespace image_helpers {
namespace {

constexpr const char* kLog = "Korvel::image_helpers";
using Clock = std::chrono::system_clock;

// A wall-clock reading as time since the Unix epoch.
Result<Clock::duration> now_since_epoch() {
  const auto d = Clock::now().time_since_epoch();
  if (d.count() < 0) return Error::text("second time provided was later than self");
  return d;
}

// A duration written as "12.5ms", "340µs", "1.2s".
std::string duration_text(Clock::duration d) {
  const double ns = double(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  char buf[64];
  if (ns >= 1e9) std::snprintf(buf, sizeof buf, "%.6gs", ns / 1e9);
  else if (ns >= 1e6) std::snprintf(buf, sizeof buf, "%.6gms", ns / 1e6);
  else if (ns >= 1e3) std::snprintf(buf, sizeof buf, "%.6g\xC2\xB5s", ns / 1e3);
  else std::snprintf(buf, sizeof buf, "%.0fns", ns);
  return buf;
}

void log_time(const std::string& what, Clock::duration start, Clock::duration end) {
  logging::info(kLog, what + duration_text(end - start));
}

Error unit_error() { return Error::with_debug("Error", "Error"); }

// Only a regular file is handed to a decoder or a helper program: a FIFO
// would hold its reader until a writer comes, a device would never end.
// Symbolic links are followed; the error names the path and the reason.
utils::Status regular_file(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Error::text(path.string() + ": " + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return Error::text(path.string() + ": Is a directory");
  if (!S_ISREG(st.st_mode)) return Error::text(path.string() + ": not a regular file");
  return utils::ok_status();
}

// Whether the extension is exactly "dng" (case kept).
bool is_lowercase_dng(const std::filesystem::path& path) { return path.extension().string() == ".dng"; }

// Fits a decoded image by its stored size into the box and returns RGBA.
Result<RgbaImage> fit(const DecodedImage& image, uint32_t max_w, uint32_t max_h) {
  const uint32_t w = image.full_width ? image.full_width : image.width;
  const uint32_t h = image.full_height ? image.full_height : image.height;
  uint32_t tw, th;
  fit_size(w, h, max_w, max_h, tw, th);
  if (image.width == 0 || image.height == 0) {
    logging::warn(kLog, "Error resizing image: Error");
    return unit_error();
  }
  auto out = fit_nearest_rgba(image, tw, th);
  if (!out) {
    logging::warn(kLog, "Error resizing image: Error");
    return unit_error();
  }
  return std::move(*out);
}

// A decoded HEIC, HEIF or TIFF image, upright, as a JPEG in base64 text:
// the web views cannot show those files themselves.
// Encodes decoded pixels as JPEG and then base64, logging each step's time
// from `since` on.
template <class Pixels>
Result<std::string> timed_jpeg_base64(const Pixels& image, Clock::duration since) {
  // JPEG has no transparency: what is transparent shows as white.
  auto jpeg = encode_jpeg(to_rgb8_over_white(image));
  if (!jpeg) return Error::text("Unable to write image to buffer");
  auto t2 = now_since_epoch();
  if (!t2) return std::move(t2).error();
  log_time("Time to write image to buffer ", since, *t2);
  std::string text = base64_encode(*jpeg);
  auto t3 = now_since_epoch();
  if (!t3) return std::move(t3).error();
  log_time("Time to base64 encode the image ", *t2, *t3);
  return text;
}

Result<std::string> converted_base64(const std::filesystem::path& path, ImageFormat format) {
  auto t0 = now_since_epoch();
  if (!t0) return std::move(t0).error();
  auto decoded = decode_file(path, format);
  if (!decoded) return std::move(decoded).error();
  const int orientation = decoded->orientation;
  DecodedImage upright = apply_orientation(std::move(decoded).value(), orientation);
  auto t1 = now_since_epoch();
  if (!t1) return std::move(t1).error();
  log_time("Time to read image ", *t0, *t1);
  logging::info(kLog, std::string("Image format ") + format_name(format));
  return timed_jpeg_base64(upright, *t1);
}

// A file sent as its own bytes, as base64 text (between double quotes when
// `quoted`), written into the buffer that `buffer_for(length of the text)`
// hands out. The file is read into the end of that buffer and encoded in
// place from its start: the text takes four characters for every three
// bytes, so the writing never reaches a byte that is still to be read, and
// no second buffer of the file's size is needed.
utils::Status own_bytes_text(const std::filesystem::path& path, bool quoted,
                             const std::function<char*(size_t)>& buffer_for) {
  auto t0 = now_since_epoch();
  if (!t0) return std::move(t0).error();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && uint64_t(st.st_size) > kMaxShownFileBytes) {
    return Error::text(
        path.string() + ": the file is " + std::to_string((uint64_t(st.st_size) + (1u << 20) - 1) >> 20) +
        " MiB, too large to show (files of up to " + std::to_string(kMaxShownFileBytes >> 20) + " MiB are shown)");
  }
  const size_t frame = quoted ? 1 : 0;
  char* text = nullptr;
  size_t size = 0, length = 0;
  if (auto st = read_file_into(
          path,
          [&](size_t n) {
            size = n;
            length = utils::base64_size(n) + 2 * frame;
            text = buffer_for(length);
            return reinterpret_cast<uint8_t*>(text + length - n);
          },
          kMaxShownFileBytes);
      !st) {
    return st;
  }
  auto t1 = now_since_epoch();
  if (!t1) return std::move(t1).error();
  log_time("Time to read image file ", *t0, *t1);
  log_time("Time to write image file to buffer ", *t0, *t1);
  utils::base64_encode_to(reinterpret_cast<const uint8_t*>(text + length - size), size, text + frame);
  if (quoted) text[0] = text[length - 1] = '"';
  return utils::ok_status();
}

// The whole image's text: bare base64, or (quoted) the base64 between
// double quotes, a JSON string as it stands. With `own_bytes_into`, a file
// sent as its own bytes is written through it instead, and none is answered.
Result<std::optional<std::string>> whole_image_text(const std::filesystem::path& path,
                                                    const std::filesystem::path& resource_dir, bool quoted,
                                                    const std::function<char*(size_t)>* own_bytes_into = nullptr) {
  // Text that is not the file's own bytes is made first and framed after.
  auto framed = [quoted](Result<std::string> text) -> Result<std::optional<std::string>> {
    if (!text) return std::move(text).error();
    if (!quoted) return std::optional<std::string>(std::move(text).value());
    return std::optional<std::string>(json_string_text(std::move(text).value()));
  };
  if (auto st = regular_file(path); !st) return std::move(st).error();
  if (is_raw_image(path)) {
    if (is_lowercase_dng(path)) {
      logging::info(kLog, "Will try to generate thumbnail for dng file");
      HelperRun run = run_helper(resource_dir / "image_base64", {"--image", path.string()});
      if (run.payload) return framed(std::move(*run.payload));
      // A helper that cannot be started is no reason to show nothing: the
      // embedded preview follows, as after a helper that failed.
      if (run.failure) logging::warn(kLog, "DNG helper not usable: " + run.failure->display);
    }
    auto t0 = now_since_epoch();
    if (!t0) return std::move(t0).error();
    auto preview = load_raw_image_embedded_jpeg(path);
    if (!preview) {
      const std::string text = "Error reading image " + preview.error().debug;
      logging::warn(kLog, text);
      return Error::text(text);
    }
    auto t1 = now_since_epoch();
    if (!t1) return std::move(t1).error();
    log_time("Time to read image ", *t0, *t1);
    logging::info(kLog, "Image format Jpeg");
    return framed(timed_jpeg_base64(*preview, *t1));
  }
  const auto format = format_from_extension(path);
  if (format == ImageFormat::Heif || format == ImageFormat::Tiff) return framed(converted_base64(path, *format));
  if (own_bytes_into) {
    if (auto st = own_bytes_text(path, quoted, *own_bytes_into); !st) return std::move(st).error();
    return std::optional<std::string>();
  }
  std::string text;
  auto st = own_bytes_text(path, quoted, [&](size_t length) {
    text.resize(length);
    return text.data();
  });
  if (!st) return std::move(st).error();
  return std::optional<std::string>(std::move(text));
}

}  // namespace

bool is_plain_json_text(std::string_view text) {
  // No byte may be below 0x20, at or above 0x7F, a double quote or a
  // backslash; a thumbnail is half a megabyte, so sixteen bytes at a time.
  const char* p = text.data();
  size_t n = text.size();
#ifdef __SSE2__
  const __m128i space = _mm_set1_epi8(0x20), del = _mm_set1_epi8(0x7F), quote = _mm_set1_epi8('"'),
                backslash = _mm_set1_epi8('\\');
  for (; n >= 64; p += 64, n -= 64) {
    __m128i bad = _mm_setzero_si128();
    for (int k = 0; k < 64; k += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
      // A signed compare: bytes from 0x80 up are negative, so below 0x20.
      bad = _mm_or_si128(bad, _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, del)));
      bad = _mm_or_si128(bad, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    }
    if (_mm_movemask_epi8(bad)) return false;
  }
#endif
  for (; n > 0; ++p, --n) {
    const auto u = static_cast<unsigned char>(*p);
    if (u < 0x20 || u >= 0x7F || u == '"' || u == '\\') return false;
  }
  return true;
}

std::string json_string_text(std::string text) {
  if (!is_plain_json_text(text)) return Json(std::move(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  out.append(text);
  out.push_back('"');
  return out;
}

Result<RgbaImage> resize_and_rotate(DecodedImage image, uint32_t max_width, uint32_t max_height) {
  return fit(image, max_width, max_height);
}

Result<std::string> load_image_as_base64(const std::filesystem::path& path, const std::filesystem::path& resource_dir) {
  auto text = whole_image_text(path, resource_dir, false);
  if (!text) return std::move(text).error();
  return std::move(**text);
}

Result<std::string> load_image_as_json_string(const std::filesystem::path& path,
                                              const std::filesystem::path& resource_dir) {
  auto text = whole_image_text(path, resource_dir, true);
  if (!text) return std::move(text).error();
  return std::move(**text);
}

Result<std::unique_ptr<mapped_text::Text>> load_image_as_json_text(const std::filesystem::path& path,
                                                                   const std::filesystem::path& resource_dir) {
  std::unique_ptr<mapped_text::Text> mapped;
  const std::function<char*(size_t)> into = [&](size_t length) {
    mapped = mapped_text::Text::make(length);
    if (!mapped) throw std::bad_alloc();
    return mapped->data();
  };
  auto text = whole_image_text(path, resource_dir, true, &into);
  if (!text) return std::move(text).error();
  if (mapped) return mapped;
  // A text made another way (a converted or raw image) is copied over.
  mapped = mapped_text::Text::make((*text)->size());
  if (!mapped) throw std::bad_alloc();
  std::memcpy(mapped->data(), (*text)->data(), (*text)->size());
  return mapped;
}

Result<Thumbnail> get_image_thumbnail_base64(const std::filesystem::path& path, uint32_t max_size) {
  if (auto st = regular_file(path); !st) return std::move(st).error();
  if (is_lowercase_dng(path)) {
    logging::info(kLog, "Will try to generate thumbnail for dng file");
    const char* python = std::getenv("PYTHON_PATH");
    if (!python || !utils::is_valid_utf8(python)) return Error::text("Need to set PYTHON_PATH env var");
    const char* script = std::getenv("IMAGE_THUMBNAIL_SCRIPT");
    if (!script || !utils::is_valid_utf8(script)) return Error::text("Need to set IMAGE_THUMBNAIL_SCRIPT env var");
    HelperRun run = run_helper(python, {script, "--image", utils::lossy_utf8(path.string())});
    // The cache and the page take a script thumbnail as 300 x 300, whatever the script made.
    if (run.payload) return Thumbnail{std::move(*run.payload), 300, 300};
    if (run.failure) logging::warn(kLog, "DNG thumbnail script not usable: " + run.failure->display);
  }
  const DecodeHint hint{max_size, max_size};
  if (is_raw_image(path)) {
    auto preview = load_raw_image_embedded_jpeg(path, hint);
    Result<RgbaImage> fitted = unit_error();
    if (!preview && is_too_large_error(preview.error())) return std::move(preview).error();
    if (!preview) {
      // Two warnings for one failure: the cause, then the step that gave up.
      logging::warn(kLog, "Error loading raw image " + preview.error().display);
      logging::warn(kLog, "Error resizing raw image " + preview.error().debug);
      return Error::text("Error resizing raw image");
    }
    fitted = fit(*preview, max_size, max_size);
    if (!fitted) {
      // The same warning twice on purpose: the fitting step's own, then the step that gave up.
      logging::warn(kLog, "Error resizing raw image " + fitted.error().debug);
      logging::warn(kLog, "Error resizing raw image " + fitted.error().debug);
      return Error::text("Error resizing raw image");
    }
    auto png = encode_png(*fitted, PngCompression::Fast);
    if (!png) {
      const std::string text = "Error resizing image " + png.error().display;
      logging::warn(kLog, text);
      return Error::text(text);
    }
    return Thumbnail{base64_encode(*png), fitted->width, fitted->height};
  }
  const auto format = format_from_extension(path);
  if (!format) {
    return Error::text("The image format could not be determined from the extension " +
                       utils::debug_quoted(path.extension().string()));
  }
  auto decoded = decode_file(path, *format, hint);
  if (!decoded) return std::move(decoded).error();
  auto fitted = fit(*decoded, max_size, max_size);
  if (!fitted) {
    const std::string text = "Error resizing image " + fitted.error().debug;
    logging::warn(kLog, text);
    return Error::text(text);
  }
  // The fitting box is square, so turning the small image upright gives
  // the same size as turning the large one.
  RgbaImage upright = apply_orientation(std::move(fitted).value(), decoded->orientation);
  auto png = encode_png(upright, PngCompression::Fast);
  if (!png) {
    const std::string text = "Error resizing image " + png.error().display;
    logging::warn(kLog, text);
    return Error::text(text);
  }
  return Thumbnail{base64_encode(*png), upright.width, upright.height};
}

}  // namespace image_helpers
