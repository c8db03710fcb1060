// Decoding: the format a name gives, reading files, the decoders by format
// and the EXIF orientation tag.
#include "image_helpers/decode.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <cstring>
#include <memory>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "image_helpers/decode_internal.hpp"
#include "base/allocator.hpp"
#include "base/mapped_text.hpp"

namespace image_helpers {

namespace detail {

bool dimensions_ok(uint64_t width, uint64_t height) {
  return width > 0 && height > 0 && width <= 0xFFFFFFu && height <= 0xFFFFFFu && width * height <= kMaxPixels;
}

std::optional<Error> size_refusal(ImageFormat format, uint64_t width, uint64_t height, uint64_t bytes_per_pixel) {
  if (width == 0 || height == 0) return decode_error(format, "image dimensions out of range");
  // Both sides fit 32 bits here, so the products cannot overflow.
  if (width > 0xFFFFFFFFu || height > 0xFFFFFFFFu || width * height > kMaxPixels ||
      width * height * bytes_per_pixel > kMaxDecodedBytes) {
    return too_large_error(width, height);
  }
  if (!dimensions_ok(width, height)) return decode_error(format, "image dimensions out of range");
  SizeWatch::notify(width, height);
  return std::nullopt;
}

Error decode_error(ImageFormat format, const std::string& message) {
  return Error::text(std::string("Format error decoding ") + format_name(format) + ": " + message);
}

DecodedImage make_image8(uint32_t width, uint32_t height, uint8_t channels) {
  DecodedImage img;
  img.width = img.full_width = width;
  img.height = img.full_height = height;
  img.channels = channels;
  img.bits = 8;
  img.data.resize(size_t(width) * height * channels);
  return img;
}

}  // namespace detail

namespace {
thread_local SizeWatch* current_watch = nullptr;
}  // namespace

SizeWatch::SizeWatch(std::function<void(uint64_t, uint64_t)> seen) : seen_(std::move(seen)), outer_(current_watch) {
  current_watch = this;
}

SizeWatch::~SizeWatch() { current_watch = outer_; }

void SizeWatch::notify(uint64_t width, uint64_t height) {
  if (current_watch && current_watch->seen_) current_watch->seen_(width, height);
}

Error too_large_error(uint64_t width, uint64_t height) {
  return Error::text("image of " + std::to_string(width) + " \xC3\x97 " + std::to_string(height) +
                     " pixels is too large");
}

bool is_too_large_error(const Error& error) {
  static const std::string kEnd = " pixels is too large";
  const std::string& t = error.display;
  return t.rfind("image of ", 0) == 0 && t.size() > kEnd.size() &&
         t.compare(t.size() - kEnd.size(), kEnd.size(), kEnd) == 0;
}

std::optional<ImageFormat> format_from_extension(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  if (ext.size() < 2) return std::nullopt;
  ext = ext.substr(1);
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

namespace {

// A regular file open for reading, closed with this value.
struct OpenFile {
  int fd = -1;
  uint64_t size = 0;
  OpenFile(int f, uint64_t n) : fd(f), size(n) {}
  OpenFile(OpenFile&& o) noexcept : fd(std::exchange(o.fd, -1)), size(o.size) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  OpenFile& operator=(OpenFile&&) = delete;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Opened without blocking, so that a FIFO cannot hold the caller up; only
// regular files up to the limit are taken.
Result<OpenFile> open_regular_file(const std::filesystem::path& path, uint64_t max_size) {
  auto fail = [&](int err) { return Error::text(path.string() + ": " + std::strerror(err)); };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(errno);
  OpenFile file(fd, 0);
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(errno);
  if (S_ISDIR(st.st_mode)) return Error::text(path.string() + ": Is a directory");
  if (!S_ISREG(st.st_mode)) return Error::text(path.string() + ": not a regular file");
  if (uint64_t(st.st_size) > max_size) {
    return Error::text(path.string() + ": the file is too large to read (" + std::to_string(st.st_size) +
                       " bytes; the limit is " + std::to_string(max_size) + ")");
  }
  file.size = uint64_t(st.st_size);
  return file;
}

}  // namespace

Result<std::vector<uint8_t>> read_file_bytes(const std::filesystem::path& path) {
  std::vector<uint8_t> bytes;
  if (auto st = read_file_into(path,
                               [&](size_t size) {
                                 bytes.resize(size);
                                 return bytes.data();
                               });
      !st) {
    return std::move(st).error();
  }
  return bytes;
}

utils::Status read_file_into(const std::filesystem::path& path, const std::function<uint8_t*(size_t)>& buffer_for,
                             uint64_t max_size) {
  auto fail = [&](int err) { return Error::text(path.string() + ": " + std::strerror(err)); };
  auto opened = open_regular_file(path, max_size);
  if (!opened) return std::move(opened).error();
  const int fd = opened->fd;
  const size_t size = size_t(opened->size);
  uint8_t* out = buffer_for(size);
  size_t done = 0;
  while (done < size) {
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

namespace {

// Buffers for the bytes of the files being decoded, kept between files up
// to a camera file's size, so that a thread decoding photo after photo
// neither clears nor faults in fresh memory for each one; a larger file's
// buffer is given back after it. Shared by all threads, bounded in number,
// and emptied when the last job using memory ends.
class ReadBuffers {
 public:
  static constexpr size_t kKept = size_t{48} << 20;
  static constexpr size_t kMaxKept = 8;
  struct Buffer {
    std::unique_ptr<uint8_t[]> bytes;
    size_t capacity = 0;
    uint8_t* reserve(size_t n) {
      if (n > capacity || !bytes) {
        bytes.reset();
        capacity = 0;
        bytes.reset(new uint8_t[n ? n : 1]);  // not cleared: read over at once
        capacity = n;
      }
      return bytes.get();
    }
  };
  Buffer take() {
    std::lock_guard lock(mu_);
    if (kept_.empty()) return {};
    Buffer b = std::move(kept_.back());
    kept_.pop_back();
    return b;
  }
  void give(Buffer b) {
    if (b.capacity > kKept) return;
    std::lock_guard lock(mu_);
    if (kept_.size() < kMaxKept) kept_.push_back(std::move(b));
  }
  void clear() {
    std::vector<Buffer> gone;
    std::lock_guard lock(mu_);
    gone.swap(kept_);
  }

 private:
  std::mutex mu_;
  std::vector<Buffer> kept_;
};

ReadBuffers& read_buffers() {
  static ReadBuffers* buffers = new ReadBuffers();
  return *buffers;
}

std::atomic<int> jobs_using_memory{0};

std::mutex trim_mu;

}  // namespace

namespace {

// A TIFF is read from the open file strip by strip, as libtiff asks, not
// held whole: an uncompressed 16-bit file of 150 megapixels is as large as
// its decoded pixels.
Result<DecodedImage> decode_tiff_path(const std::filesystem::path& path, DecodeHint hint) {
  auto opened = open_regular_file(path, kMaxFileBytes);
  if (!opened) return std::move(opened).error();
  if (opened->size == 0) return detail::decode_error(ImageFormat::Tiff, "the file is empty");
  return detail::decode_tiff_fd(opened->fd, opened->size, hint.eight_bit);
}

}  // namespace

Result<DecodedImage> decode_file(const std::filesystem::path& path, ImageFormat format, DecodeHint hint) {
  if (format == ImageFormat::Tiff) return decode_tiff_path(path, hint);
  ReadBuffers::Buffer buffer = read_buffers().take();
  struct Release {
    ReadBuffers::Buffer& b;
    ~Release() { read_buffers().give(std::move(b)); }
  } release{buffer};
  size_t size = 0;
  if (auto st = read_file_into(path,
                               [&](size_t n) {
                                 size = n;
                                 return buffer.reserve(n);
                               });
      !st) {
    return std::move(st).error();
  }
  return decode_memory(buffer.bytes.get(), size, format, hint);
}

void give_memory_back() {
  read_buffers().clear();
  mapped_text::give_memory_back();
  // One trim at a time; a caller that finds one running leaves it to it.
  std::unique_lock lock(trim_mu, std::try_to_lock);
  if (lock.owns_lock()) base::return_free_memory();
}

namespace {

// Giving memory back costs the next job its pages again (a display image of
// tens of megabytes faults them all back in, several times the work of the
// call), so it happens only once no job has run for a moment.
constexpr auto kIdleBeforeGivingBack = std::chrono::seconds(2);

class IdleGiver {
 public:
  // The last running job has ended.
  void job_ended() {
    std::lock_guard lock(mu_);
    ++ends_;
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();  // lives as long as the process
    }
    cv_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    uint64_t seen = 0;
    for (;;) {
      cv_.wait(lock, [&] { return ends_ != seen; });
      seen = ends_;
      // A job that ends during the wait starts it anew.
      while (cv_.wait_for(lock, kIdleBeforeGivingBack, [&] { return ends_ != seen; })) seen = ends_;
      // A job still running comes back here when it ends.
      if (jobs_using_memory.load() != 0) continue;
      lock.unlock();
      give_memory_back();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t ends_ = 0;
  bool started_ = false;
};

IdleGiver& idle_giver() {
  static IdleGiver* giver = new IdleGiver();
  return *giver;
}

}  // namespace

MemoryJob::MemoryJob() { jobs_using_memory.fetch_add(1); }

MemoryJob::~MemoryJob() {
  if (jobs_using_memory.fetch_sub(1) == 1) idle_giver().job_ended();
}

int exif_orientation(const uint8_t* p, size_t n) {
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
  auto u32 = [&](size_t off) -> uint32_t { return le ? u16(off) | u16(off + 2) << 16 : u16(off) << 16 | u16(off + 2); };
  if (u16(2) != 42) return 1;
  const uint64_t ifd = u32(4);
  if (ifd + 2 > n) return 1;
  const uint32_t count = u16(ifd);
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t e = ifd + 2 + uint64_t(i) * 12;
    if (e + 12 > n) break;
    if (u16(e) == 0x0112) {
      const uint32_t type = u16(e + 2);
      const uint32_t v = type == 3 ? u16(e + 8) : type == 4 ? u32(e + 8) : 0;
      return (v >= 1 && v <= 8) ? int(v) : 1;
    }
  }
  return 1;
}

}  // namespace image_helpers
