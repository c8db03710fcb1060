// Raw camera files: the embedded preview through LibRaw, and decoding for
// analysis.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <libraw/libraw.h>

#include "image_helpers/decode_internal.hpp"
#include "image_helpers/image_helpers.hpp"

namespace image_helpers {
namespace {

// A read-only memory map of a whole file, unmapped on destruction.
class MappedFile {
 public:
  ~MappedFile() {
    // An empty file is never mapped, so data_ stays null and there is nothing to unmap.
    if (data_ && data_ != MAP_FAILED) ::munmap(data_, size_);
  }
  // Meant for one call per object, since the destructor unmaps only the mapping that data_ and
  // size_ last describe.
  utils::Status open(const std::filesystem::path& path) {
    // Opened without blocking, so that a FIFO with a raw file's name
    // cannot hold the caller up; only regular files are mapped.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return Error::text(path.string() + ": " + std::strerror(errno));
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      // Saved first because close() may overwrite errno before the message is built.
      const int err = errno;
      ::close(fd);
      return Error::text(path.string() + ": " + std::strerror(err));
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      return Error::text(path.string() + ": not a regular file");
    }
    size_ = size_t(st.st_size);
    // mmap rejects a length of zero, so an empty file opens successfully with null data and size
    // 0, and the caller must check size().
    if (size_ > 0) {
      data_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (data_ == MAP_FAILED) {
        const int err = errno;
        ::close(fd);
        // Keeps MAP_FAILED from ever being handed out by data().
        data_ = nullptr;
        return Error::text(path.string() + ": " + std::strerror(err));
      }
    }
    ::close(fd);
    // The mapping stays valid after its descriptor is closed, so only the memory is left to
    // release.
    return utils::ok_status();
  }
  // Valid only while this object lives.
  void* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
};

Error raw_error(int code) { return Error::text(std::string("Raw file error: ") + libraw_strerror(code)); }

// LibRaw's flip code back to the EXIF orientation it was made from.
int orientation_from_flip(int flip) {
  // The flip code is a set of bits: 1 mirrors columns, 2 mirrors rows, 4 swaps the axes. Flip 3 (1
  // + 2) is thus a half turn, EXIF 3, and flip 6 (4 + 2) is EXIF 6. Flip 0 and unknown codes fall
  // to 1, upright.
  switch (flip) {
    case 1: return 2;
    case 2: return 4;
    case 3: return 3;
    case 4: return 5;
    case 5: return 8;
    case 6: return 6;
    case 7: return 7;
    default: return 1;
  }
}

}  // namespace

Result<DecodedImage> load_raw_image_embedded_jpeg(const std::filesystem::path& path) {
  return load_raw_image_embedded_jpeg(path, DecodeHint{});
}

Result<DecodedImage> load_raw_image_embedded_jpeg(const std::filesystem::path& path, DecodeHint hint) {
  // Declared before the LibRaw object so that it is destroyed after it: LibRaw reads from this
  // buffer without taking a copy.
  MappedFile file;
  if (auto st = file.open(path); !st) return std::move(st).error();
  if (file.size() == 0) return raw_error(LIBRAW_FILE_UNSUPPORTED);
  auto raw = std::make_unique<LibRaw>(0);
  // The decoder is picked by the content, whatever the extension says.
  int rc = raw->open_buffer(file.data(), file.size());
  if (rc != LIBRAW_SUCCESS) return raw_error(rc);
  // Available once open_buffer has parsed the file's metadata; it is applied to the preview at the
  // end.
  const int orientation = orientation_from_flip(raw->imgdata.sizes.flip);
  rc = raw->unpack_thumb();
  if (rc == LIBRAW_NO_THUMBNAIL || rc == LIBRAW_OUT_OF_ORDER_CALL) {
    return Error::text("Error getting embedded jpeg from raw");
  }
  if (rc != LIBRAW_SUCCESS) return raw_error(rc);
  int err = 0;
  libraw_processed_image_t* mem = raw->dcraw_make_mem_thumb(&err);
  // A null result may come without an error code, hence the general message.
  if (!mem) return err ? raw_error(err) : Error::text("Error getting embedded jpeg from raw");
  // LibRaw allocated this block, so its own function must free it, on every return below. Pixels
  // have to be copied out before then.
  std::unique_ptr<libraw_processed_image_t, void (*)(libraw_processed_image_t*)> guard(mem, LibRaw::dcraw_clear_mem);
  DecodedImage preview;
  if (mem->type == LIBRAW_IMAGE_JPEG) {
    auto decoded = decode_memory(mem->data, mem->data_size, ImageFormat::Jpeg, hint);
    if (!decoded) return std::move(decoded).error();
    preview = std::move(decoded).value();
  } else if (mem->type == LIBRAW_IMAGE_BITMAP && (mem->colors == 1 || mem->colors == 3) &&
             (mem->bits == 8 || mem->bits == 16)) {
    // The last argument is bytes per pixel: 3 colours at 16 bits give 3 * (16 / 8) = 6. Only a
    // too-large refusal reaches the caller unchanged.
    if (auto refused = detail::size_refusal(ImageFormat::Tiff, mem->width, mem->height,
                                            uint64_t(mem->colors) * (mem->bits / 8))) {
      if (is_too_large_error(*refused)) return std::move(*refused);
      return Error::text("Error getting embedded jpeg from raw");
    }
    // Widened before multiplying, so the product is not computed in int. A 160 x 120 preview in 3
    // colours has 57600 samples, which at 16 bits need 115200 bytes.
    const size_t samples = size_t(mem->width) * mem->height * mem->colors;
    // Both copies below read this many bytes, so a shorter buffer must be refused first.
    if (mem->data_size < samples * (mem->bits / 8)) return Error::text("Error getting embedded jpeg from raw");
    preview.width = preview.full_width = mem->width;
    preview.height = preview.full_height = mem->height;
    preview.channels = static_cast<uint8_t>(mem->colors);
    preview.bits = static_cast<uint8_t>(mem->bits);
    if (mem->bits == 8) {
      preview.data.assign(mem->data, mem->data + samples);
    } else {
      preview.data16.resize(samples);
      // Copied as bytes because mem->data is a byte array, with no promise of 16-bit alignment.
      std::memcpy(preview.data16.data(), mem->data, samples * 2);
    }
  } else {
    return Error::text("Error getting embedded jpeg from raw");
  }
  // The raw file's orientation decides, not the preview's own tags.
  preview = apply_orientation(std::move(preview), orientation);
  // The pixels are upright now; any other value would make a reader of this field turn them again.
  preview.orientation = 1;
  return preview;
}

Result<RgbImage> load_image(const std::filesystem::path& path) { return load_image(path, DecodeHint{}); }

// The extension alone picks the decoder here, and the hint reaches only the JPEG and raw branches.
Result<RgbImage> load_image(const std::filesystem::path& path, DecodeHint hint) {
  const std::string written = path.extension().string();
  // "photo." has the empty extension, which is refused like any other;
  // only a name without a point has none at all.
  if (written.empty()) return Error::text("Unsupported image format: the file name has no extension");
  // Kept as written for the error message, while the lower-cased copy is compared: "a.JPG" matches
  // "jpg", and "a.XyZ" is reported as "XyZ".
  const std::string ext_written = written.substr(1);
  std::string ext = ext_written;
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Only a starting value: each branch below either assigns a real result or returns.
  Result<DecodedImage> decoded = Error::text("");
  if (ext == "jpg" || ext == "jpeg") decoded = decode_file(path, ImageFormat::Jpeg, hint);
  else if (ext == "png") decoded = decode_file(path, ImageFormat::Png);
  else if (ext == "bmp") decoded = decode_file(path, ImageFormat::Bmp);
  else if (is_raw_image(path)) decoded = load_raw_image_embedded_jpeg(path, hint);
  else return Error::text("Unsupported image format " + utils::debug_quoted(ext_written));
  if (!decoded) return std::move(decoded).error();
  return to_rgb8(decoded.value());
}

}  // namespace image_helpers
