#include "image_helpers/export.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "image_helpers/export_internal.hpp"
#include "base/log.hpp"
#include "utils/temporaries.hpp"

namespace image_helpers {

namespace fs = std::filesystem;
using utils::Error;
using utils::Result;
using utils::Status;
using namespace export_detail;

namespace {

constexpr const char* kLog = "Korvel::image_helpers";

std::string q(const fs::path& p) { return utils::debug_quoted(p.string()); }

struct FileId {
  dev_t dev;
  ino_t ino;
  bool operator<(const FileId& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
  bool operator==(const FileId& o) const { return dev == o.dev && ino == o.ino; }
};

std::optional<FileId> file_id(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

bool entry_exists(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// The targets that the images of one request have taken, so that no two of
// them write to one file.
class Claims {
 public:
  bool taken(const fs::path& p) const {
    std::lock_guard lock(mu_);
    return taken_.count(p.string()) != 0;
  }
  void take(const fs::path& p) {
    std::lock_guard lock(mu_);
    taken_.insert(p.string());
  }
  // The first of stem-1.ext, stem-2.ext, ... of `path` that neither exists
  // nor is taken; takes it. The search goes on from the number the last
  // search for the same name took, so that the images of one request that
  // share a name do not look at every earlier number again, and it gives up
  // after kFreeNameTries names that are all in use: none when it does.
  std::optional<fs::path> take_free(const fs::path& path) {
    std::lock_guard lock(mu_);
    const std::string name = path.filename().string();
    const size_t dot = name.rfind('.');
    const bool has_ext = dot != std::string::npos && dot != 0;
    const std::string stem = has_ext ? name.substr(0, dot) : name;
    const std::string ext = has_ext ? name.substr(dot) : "";
    uint64_t& next = next_number_[path.string()];
    if (next == 0) next = 1;
    for (uint64_t tried = 0; tried < kFreeNameTries; ++tried, ++next) {
      const fs::path candidate = path.parent_path() / (stem + "-" + std::to_string(next) + ext);
      if (!taken_.count(candidate.string()) && !entry_exists(candidate)) {
        taken_.insert(candidate.string());
        ++next;
        return candidate;
      }
    }
    return std::nullopt;
  }
  static constexpr uint64_t kFreeNameTries = 100000;

 private:
  mutable std::mutex mu_;
  std::set<std::string> taken_;
  std::map<std::string, uint64_t> next_number_;
};

std::string no_free_name(const fs::path& source, const fs::path& target) {
  return "Error saving image " + q(source) + " - no free name is left beside " + q(target) + " (" +
         std::to_string(Claims::kFreeNameTries) + " numbered names are in use)";
}

// What is to be done for one image, decided before any file is written.
struct Plan {
  enum Kind { Write, Skip, Unchanged, Fail } kind = Write;
  fs::path target;
  bool replace = false;   // the target may be replaced
  bool new_name = false;  // on a name taken meanwhile, move on to the next free one
  std::string error;
};

// A name that is not in use in `dir`, for the file being written. It does
// not grow with the target's name: a target of 255 bytes, as long as a file
// system takes, must still have a temporary beside it.
std::string temp_name() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
  return utils::temporary_name("export", buf, "tmp");
}

enum class Placed { Done, TargetExists };

// Gives the unnamed file `fd` (O_TMPFILE) the name `name`; errno on failure.
int link_unnamed(int fd, const fs::path& name) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  return errno;
}

// Moves the finished temporary `tmp` to `target`: over it with `replace`,
// else only when `target` does not exist. `tmp` is gone afterwards.
Result<Placed> place(const fs::path& tmp, const fs::path& target, bool replace) {
  if (replace) {
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
      const int err = errno;
      ::unlink(tmp.c_str());
      return Error::text(std::strerror(err));
    }
    return Placed::Done;
  }
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return Placed::Done;
  int err = errno;
  if (err == EINVAL || err == ENOSYS || err == ENOTSUP) {
    // A file system without the no-replace rename: a hard link refuses an
    // existing name too.
    if (::link(tmp.c_str(), target.c_str()) == 0) {
      ::unlink(tmp.c_str());
      return Placed::Done;
    }
    err = errno;
  }
  ::unlink(tmp.c_str());
  if (err == EEXIST) return Placed::TargetExists;
  return Error::text(std::strerror(err));
}

// Writes a file beside `target` and puts it in place whole; `fill` writes
// the content to the open descriptor. Without `replace`, an existing target
// is left alone and reported. On failure the target is untouched. The
// content goes into a file without a name where the file system has them,
// so a program killed while writing leaves nothing behind; elsewhere into a
// hidden temporary that a failure removes.
Result<Placed> write_atomically(const fs::path& target, bool replace, const std::function<Status(int fd)>& fill) {
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  // What a killed export may have left in this folder goes before we write.
  const size_t stale = utils::remove_stale_temporaries_once(dir.string());
  if (stale > 0)
    logging::info(kLog, "Removed " + std::to_string(stale) + " unfinished export file(s) left in " +
                            utils::debug_quoted(dir.string()));
  int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd >= 0) {
    Status filled = fill(fd);
    if (!filled) {
      ::close(fd);
      return std::move(filled).error();
    }
    int err = 0;
    if (!replace) {
      err = link_unnamed(fd, target);
      if (err == 0 || err == EEXIST) {
        const bool closed = ::close(fd) == 0;
        if (err == EEXIST) return Placed::TargetExists;
        if (closed) return Placed::Done;
        err = errno;
        ::unlink(target.c_str());
        return Error::text(std::strerror(err));
      }
    } else {
      // A name is needed to rename over the target: it exists only for
      // the moment of the rename.
      fs::path tmp;
      for (int attempt = 0; attempt < 16; ++attempt) {
        tmp = dir / temp_name();
        err = link_unnamed(fd, tmp);
        if (err != EEXIST) break;
      }
      if (err == 0) {
        if (::close(fd) != 0) {
          err = errno;
          ::unlink(tmp.c_str());
          return Error::text(std::strerror(err));
        }
        return place(tmp, target, true);
      }
    }
    // No way to name it here (no /proc): write it again under a name.
    ::close(fd);
  }

  fs::path tmp;
  fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = dir / temp_name();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return Error::text(std::strerror(errno));
  Status filled = fill(fd);
  if (filled && ::close(fd) != 0) filled = Error::text(std::strerror(errno));
  else if (!filled) ::close(fd);
  if (!filled) {
    ::unlink(tmp.c_str());
    return std::move(filled).error();
  }
  return place(tmp, target, replace);
}

Status write_all(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::text(std::strerror(errno));
    }
    data += n;
    size -= size_t(n);
  }
  return utils::ok_status();
}

// Copies a regular file only (links followed): a FIFO would block the
// export for ever and a device such as /dev/zero would never end. The check
// is made on the opened file, which opening without blocking makes safe.
Status copy_into(int fd, const fs::path& source) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (in < 0) return Error::text(std::strerror(errno));
  struct stat info {};
  if (::fstat(in, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(in);
    return Error::text("the source is not a regular file");
  }
  std::vector<uint8_t> buf(1 << 20);
  Status st = utils::ok_status();
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      st = Error::text(std::strerror(errno));
      break;
    }
    if (n == 0) break;
    st = write_all(fd, buf.data(), size_t(n));
    if (!st) break;
  }
  ::close(in);
  return st;
}

Status create_folder(const fs::path& target) {
  if (!target.has_parent_path()) return utils::ok_status();
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return Error::text("Error creating folder " + q(target));
  return utils::ok_status();
}

// The plan to write to the next free numbered name beside `path`, or to
// fail when none is left.
Plan with_new_name(Plan& plan, const fs::path& source, const fs::path& path, Claims& claims) {
  auto free = claims.take_free(path);
  if (!free) {
    plan.kind = Plan::Fail;
    plan.error = no_free_name(source, path);
    return plan;
  }
  plan.target = std::move(*free);
  plan.new_name = true;
  return plan;
}

// Decides where an image goes and whether it is written at all. Runs for
// the images of a request one after another, in their order.
Plan plan_image(const db::Image& image, const ExportSettings& settings, uint64_t sequence, Claims& claims,
                const std::set<FileId>& sources) {
  Plan plan;
  const fs::path source = image.image_path;
  const ExportImageFormat format = settings.file_settings.image_format;
  if (!can_encode(format)) {
    plan.kind = Plan::Fail;
    plan.error = "Error saving image " + q(source) + " - " + format_label(format) +
                 " files cannot be written; choose another format";
    return plan;
  }
  if (auto folder = check_export_folder(settings); !folder) {
    plan.kind = Plan::Fail;
    plan.error = folder.error().display;
    return plan;
  }
  auto path = get_export_file_path(image, settings, sequence);
  if (!path) {
    plan.kind = Plan::Fail;
    plan.error = path.error().display;
    return plan;
  }
  const ExistingFileAction action = settings.export_location.existing_file_action;
  const bool overwrite = action == ExistingFileAction::OverwriteWithoutWarning ||
                         action == ExistingFileAction::AskWhatToDo;
  if (claims.taken(*path)) {
    // An earlier image of this request goes there.
    return with_new_name(plan, source, *path, claims);
  }
  if (entry_exists(*path)) {
    if (action == ExistingFileAction::Skip) {
      plan.kind = Plan::Skip;
      return plan;
    }
    if (action == ExistingFileAction::ChooseNewName) return with_new_name(plan, source, *path, claims);
    const auto target_id = file_id(*path);
    if (target_id && sources.count(*target_id)) {
      const auto own = file_id(source);
      if (format == ExportImageFormat::Original && own && *own == *target_id) {
        plan.kind = Plan::Unchanged;
        plan.target = *path;
        return plan;
      }
      plan.kind = Plan::Fail;
      plan.error = "Error saving image " + q(source) + " - the target " + q(*path) +
                   " is an original photo of this export and is not replaced";
      return plan;
    }
  }
  claims.take(*path);
  plan.target = *path;
  plan.replace = overwrite;
  plan.new_name = action == ExistingFileAction::ChooseNewName;
  return plan;
}

// The decoded, scaled and upright pixels of a source, for `format`, and
// the source's colour profile in `icc`.
Result<Pixels> prepare_pixels(const db::Image& image, const ExportSettings& settings, std::vector<uint8_t>& icc) {
  const fs::path source = image.image_path;
  const ImageSizing& sizing = settings.image_sizing;
  auto decoded = decode_for_export(source, sizing);
  if (!decoded) return Error::text("Error opening image " + q(source) + " " + decoded.error().debug);
  Source& src = *decoded;
  // Every written file holds RGB pixels: a profile of another colour space
  // (a grey or CMYK source's) would not describe them, and is left out.
  if (src.icc.size() >= 128 && std::memcmp(src.icc.data() + 16, "RGB ", 4) == 0) icc = std::move(src.icc);
  DecodedImage& img = src.image;
  if (img.width == 0 || img.height == 0) return Error::text("Error resizing image " + q(source));

  const ExportImageFormat format = settings.file_settings.image_format;
  const bool source_alpha = img.channels == 2 || img.channels == 4;
  const bool keep_alpha = source_alpha && (format == ExportImageFormat::Png || format == ExportImageFormat::Tiff ||
                                           format == ExportImageFormat::WebP || format == ExportImageFormat::Heic ||
                                           format == ExportImageFormat::Heif);
  Pixels px;
  px.width = img.width;
  px.height = img.height;
  px.channels = keep_alpha ? 4 : 3;
  if (img.bits == 8 && img.channels == px.channels) {
    px.data = std::move(img.data);
  } else if (keep_alpha) {
    px.data = to_rgba8(img).pixels;
  } else {
    px.data = to_rgb8(img).pixels;
  }
  // The decoded samples are not needed once converted.
  std::vector<uint8_t>().swap(img.data);
  std::vector<uint16_t>().swap(img.data16);
  if (px.data.size() != size_t(px.width) * px.height * px.channels)
    return Error::text("Error resizing image " + q(source));

  const bool turned = src.orientation >= 5 && src.orientation <= 8;
  if (sizing.resize_enabled) {
    const uint32_t fw = img.full_width ? img.full_width : img.width;
    const uint32_t fh = img.full_height ? img.full_height : img.height;
    const uint32_t uw = turned ? fh : fw, uh = turned ? fw : fh;
    const Box box = resize_box(sizing, uw, uh);
    uint32_t tw, th;
    fit_size(uw, uh, box.width, box.height, tw, th);
    const uint32_t sw = turned ? th : tw, sh = turned ? tw : th;
    if (sw == 0 || sh == 0) return Error::text("Error resizing image " + q(source));
    px = scale(px, sw, sh);
  }
  return orient(std::move(px), src.orientation);
}

// Carries out a plan; the error is the image's failure text.
Status carry_out(const db::Image& image, const ExportSettings& settings, Plan& plan, Claims& claims) {
  const fs::path source = image.image_path;
  const ExportImageFormat format = settings.file_settings.image_format;

  std::vector<uint8_t> bytes;
  if (format != ExportImageFormat::Original) {
    std::vector<uint8_t> icc;
    auto pixels = prepare_pixels(image, settings, icc);
    if (!pixels) return std::move(pixels).error();
    if (auto st = create_folder(plan.target); !st) return st;
    logging::info(kLog, "Saving exported image to " + q(plan.target));
    auto encoded = encode(std::move(*pixels), format, settings.file_settings.quality, icc);
    if (!encoded) return Error::text("Error saving image " + q(source) + " - " + encoded.error().display);
    bytes = std::move(encoded).value();
  } else {
    if (auto st = create_folder(plan.target); !st) return st;
  }

  auto fill = [&](int fd) -> Status {
    if (format == ExportImageFormat::Original) return copy_into(fd, source);
    return write_all(fd, bytes.data(), bytes.size());
  };
  for (int attempt = 0;; ++attempt) {
    auto placed = write_atomically(plan.target, plan.replace, fill);
    if (!placed) return Error::text("Error saving image " + q(source) + " - " + placed.error().display);
    if (*placed == Placed::Done) break;
    // A file appeared at the target after the plan was made.
    if (!plan.new_name || attempt > 1000) return utils::ok_status();  // "skip": left as it is
    auto next = claims.take_free(plan.target);
    if (!next) return Error::text(no_free_name(source, plan.target));
    plan.target = std::move(*next);
  }
  logging::info(kLog, "Image successfully saved to " + q(plan.target));
  return utils::ok_status();
}

Status run_one(const db::Image& image, const ExportSettings& settings, Plan& plan, Claims& claims) {
  switch (plan.kind) {
    case Plan::Fail: return Error::text(plan.error);
    case Plan::Skip:
    case Plan::Unchanged: return utils::ok_status();
    case Plan::Write: break;
  }
  try {
    return carry_out(image, settings, plan, claims);
  } catch (const std::bad_alloc&) {
    return Error::text("Error saving image " + q(image.image_path) + " - out of memory");
  }
}

// What exporting an image of w × h source pixels may take at its peak: the
// decoded and converted pixels, and the encoder's own buffers (JPEG XL's
// encoder holds several floating-point planes of the whole image).
uint64_t export_bytes(uint64_t w, uint64_t h, ExportImageFormat format) {
  uint64_t per_pixel = 10;
  switch (format) {
    case ExportImageFormat::JpegXl: per_pixel = 60; break;
    case ExportImageFormat::Avif: per_pixel = 26; break;
    case ExportImageFormat::Heic:
    case ExportImageFormat::Heif: per_pixel = 22; break;
    case ExportImageFormat::Original: per_pixel = 0; break;
    default: break;
  }
  return w * h * per_pixel;
}

class MemoryBudget {
 public:
  MemoryBudget() {
    const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
    const uint64_t machine = pages > 0 && page > 0 ? uint64_t(pages) * uint64_t(page) : uint64_t(8) << 30;
    limit_ = std::clamp<uint64_t>(machine / 3, uint64_t(1) << 30, uint64_t(6) << 30);
  }
  void acquire(uint64_t bytes) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return used_ == 0 || used_ + bytes <= limit_; });
    used_ += bytes;
  }
  void release(uint64_t bytes) {
    std::lock_guard lock(mu_);
    used_ -= bytes;
    cv_.notify_all();
  }
  void set_limit(uint64_t bytes) {
    std::lock_guard lock(mu_);
    limit_ = bytes;
    cv_.notify_all();
  }
  uint64_t limit() {
    std::lock_guard lock(mu_);
    return limit_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t used_ = 0;
  uint64_t limit_ = 0;
};

MemoryBudget& budget() {
  static MemoryBudget* b = new MemoryBudget();
  return *b;
}

// Runs one image within the budget: its share is taken once a decoder has
// read its size (before any pixels are allocated), and given back when the
// image is done. A worker waits holding nothing, so none waits on another
// that waits.
Status run_within_budget(const db::Image& image, const ExportSettings& settings, Plan& plan, Claims& claims) {
  struct Share {
    uint64_t bytes = 0;
    ~Share() {
      if (bytes) budget().release(bytes);
    }
  } share;
  const ExportImageFormat format = settings.file_settings.image_format;
  SizeWatch watch([&](uint64_t w, uint64_t h) {
    if (share.bytes) return;
    const uint64_t bytes = export_bytes(w, h, format);
    if (bytes == 0) return;
    budget().acquire(bytes);
    share.bytes = bytes;
  });
  return run_one(image, settings, plan, claims);
}

std::set<FileId> source_ids(const std::vector<db::Image>& images) {
  std::set<FileId> ids;
  for (const auto& image : images)
    if (auto id = file_id(image.image_path)) ids.insert(*id);
  return ids;
}

}  // namespace

void set_export_memory_budget(uint64_t bytes) { budget().set_limit(bytes); }
uint64_t export_memory_budget() { return budget().limit(); }

Json to_json(const ExportError& e) { return Json{{"imageId", e.image_id}, {"errorMessage", e.error_message}}; }

std::vector<ExportError> export_images(const std::vector<db::Image>& images, const ExportSettings& settings,
                                       const ExportProgress& progress, unsigned threads) {
  const size_t n = images.size();
  if (n == 0) return {};
  Claims claims;
  const std::set<FileId> sources = source_ids(images);
  std::vector<Plan> plans(n);
  for (size_t k = 0; k < n; ++k)
    plans[k] = plan_image(images[k], settings, sequence_number(settings, k + 1), claims, sources);

  std::vector<std::optional<std::string>> failures(n);
  std::mutex progress_mu;
  size_t done = 0;
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t k; (k = next.fetch_add(1)) < n;) {
      Status st = run_within_budget(images[k], settings, plans[k], claims);
      if (!st) {
        logging::warn(kLog, st.error().display);
        failures[k] = st.error().display;
      }
      std::lock_guard lock(progress_mu);
      ++done;
      if (progress) progress(double(done) * 100.0 / double(n));
    }
  };
  unsigned count = threads ? threads : std::max(1u, std::thread::hardware_concurrency());
  if (count > n) count = unsigned(n);
  if (count <= 1) {
    worker();
  } else {
    std::vector<std::thread> pool;
    pool.reserve(count);
    for (unsigned i = 0; i < count; ++i) pool.emplace_back(worker);
    for (auto& t : pool) t.join();
  }

  std::vector<ExportError> errors;
  for (size_t k = 0; k < n; ++k)
    if (failures[k]) errors.push_back(ExportError{static_cast<uint32_t>(images[k].id), std::move(*failures[k])});
  return errors;
}

Status export_image(const db::Image& image, const ExportSettings& settings, uint64_t sequence) {
  Claims claims;
  const std::set<FileId> sources = source_ids({image});
  Plan plan = plan_image(image, settings, sequence, claims, sources);
  return run_one(image, settings, plan, claims);
}

}  // namespace image_helpers
