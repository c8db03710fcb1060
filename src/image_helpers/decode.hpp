// Decoding: the format a file name gives, reading image files, and the
// decoders of the raster formats into images of their own pixel layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "utils/result.hpp"

namespace image_helpers {

using utils::Error;
using utils::Result;

enum class ImageFormat { Jpeg, Png, Bmp, Gif, Ico, Tiff, WebP, Avif, Heif };

// The format that a file's extension names (ASCII case ignored); none for
// extensions no decoder here handles.
std::optional<ImageFormat> format_from_extension(const std::filesystem::path& path);
// "Jpeg", "Png", ...: the name used in diagnostics.
const char* format_name(ImageFormat format);

// A decoded image in the layout the decoder produced: 1 (gray), 2 (gray and
// alpha), 3 (RGB) or 4 (RGBA) channels of 8 or 16 bits, rows from the top,
// colour not premultiplied by alpha. 8-bit samples live in `data`, 16-bit
// samples in `data16`.
struct DecodedImage {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t channels = 3;
  uint8_t bits = 8;
  std::vector<uint8_t> data;
  std::vector<uint16_t> data16;
  // The size of the stored image before any reduction while decoding
  // (JPEG DCT scaling); equal to width and height otherwise.
  uint32_t full_width = 0;
  uint32_t full_height = 0;
  // The EXIF orientation (1 to 8) that the file carries; 1 when none.
  int orientation = 1;
  // The ICC profile, for decoders that read it while decoding (TIFF).
  std::vector<uint8_t> icc;
};

// What the caller will do with the pixels: a box that the image will be
// fitted into (0 = full size). JPEG decoding then uses DCT scaling to
// decode no more pixels than the fitted size needs.
struct DecodeHint {
  uint32_t box_width = 0;
  uint32_t box_height = 0;
  // Only 8-bit samples are wanted: a decoder that can gives 16-bit images
  // as 8 bits while reading (the values that a later conversion would give),
  // so that the 16-bit pixels are never held whole.
  bool eight_bit = false;
  // Damaged data is taken as far as it goes, as web views show it: a JPEG
  // that ends early, or whose data breaks off at an error once rows have
  // come out, gives the rows decoded with the rest filled grey.
  bool tolerate_damage = false;
};

// Reads and decodes a file with the given format (the content is not
// sniffed). Errors name the format and the decoder's message.
Result<DecodedImage> decode_file(const std::filesystem::path& path, ImageFormat format, DecodeHint hint = {});
Result<DecodedImage> decode_memory(const uint8_t* bytes, size_t size, ImageFormat format, DecodeHint hint = {});

// The largest file that is read whole: far above any camera file, so that
// a damaged or hostile file cannot take the process's memory.
constexpr uint64_t kMaxFileBytes = 2ull << 30;

// Reads a whole regular file (not a FIFO, device or directory, and not
// above kMaxFileBytes); the error names the path and the reason.
Result<std::vector<uint8_t>> read_file_bytes(const std::filesystem::path& path);
// The same into a buffer that `buffer_for(size)` hands out once the size is
// known, for callers that want the bytes in a place of their own.
utils::Status read_file_into(const std::filesystem::path& path, const std::function<uint8_t*(size_t)>& buffer_for,
                             uint64_t max_size = kMaxFileBytes);

// Gives the memory that decoding left behind back to the system: the kept
// read buffers, the pages kept for large texts, and the allocator's free
// pages (base::return_free_memory).
void give_memory_back();

// Held for the length of one job that decodes or encodes images (a
// thumbnail, a display image, an export, an ingest): once the last such
// job has ended and two seconds pass with none running, its memory is given
// back, so that an idle process returns to about its size at start.
class MemoryJob {
 public:
  MemoryJob();
  ~MemoryJob();
  MemoryJob(const MemoryJob&) = delete;
  MemoryJob& operator=(const MemoryJob&) = delete;
};

// Tells `seen` the size of each image that a decoder on this thread is
// about to allocate pixels for, from its header, while the watch lives: an
// export waits there until the memory for the image is free.
class SizeWatch {
 public:
  explicit SizeWatch(std::function<void(uint64_t width, uint64_t height)> seen);
  ~SizeWatch();
  SizeWatch(const SizeWatch&) = delete;
  SizeWatch& operator=(const SizeWatch&) = delete;
  // Called by the decoders once a size is accepted.
  static void notify(uint64_t width, uint64_t height);

 private:
  std::function<void(uint64_t, uint64_t)> seen_;
  SizeWatch* outer_;
};

// "image of W × H pixels is too large": the refusal of an image whose
// pixels would take too much memory to hold, and a test for it (such an
// image is not sent whole in place of its thumbnail either).
Error too_large_error(uint64_t width, uint64_t height);
bool is_too_large_error(const Error& error);

// The orientation tag of an EXIF block (a TIFF structure, with or without
// the "Exif\0\0" header); 1 when absent or unreadable.
int exif_orientation(const uint8_t* bytes, size_t size);

}  // namespace image_helpers
