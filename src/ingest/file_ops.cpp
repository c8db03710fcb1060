#include "ingest/file_ops.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <cerrno>
#include <filesystem>
#include <utility>
#include <vector>

#include "fs_helpers/fs_helpers.hpp"
#include "base/log.hpp"
#include "utils/temporaries.hpp"

namespace ingest {

namespace {

namespace fs = std::filesystem;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now; the error of close (a delayed write failure) is returned.
  int close() {
    if (fd_ < 0) return 0;
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

utils::Error os_error(int err) { return fs_helpers::os_error(err); }

// Errors of copy_file_range that mean "not between these two files": the
// plain loop copies instead.
bool needs_plain_copy(int err) {
  return err == EXDEV || err == ENOSYS || err == EOPNOTSUPP || err == EINVAL || err == EBADF || err == EPERM ||
         err == ETXTBSY;
}

// Copies every byte from `in` to `out`; an errno value on failure.
int copy_bytes(int in, int out) {
  constexpr size_t kChunk = size_t{1} << 30;
  bool first = true;
  while (true) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, kChunk, 0);
    if (n > 0) {
      first = false;
      continue;
    }
    if (n == 0) {
      // Some file systems (proc-like or network ones) report 0 at once for
      // files that do have bytes: let the plain loop make sure.
      if (!first) return 0;
      break;
    }
    if (errno == EINTR) continue;
    if (first && needs_plain_copy(errno)) break;
    return errno;
  }
  std::vector<char> buf(size_t{1} << 20);
  while (true) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += w;
    }
  }
}

// Not an errno value: the copy ended with another number of bytes than
// the source has (a card or a camera's file system that reports one size
// and gives another, a source cut short while it was read).
constexpr int kSizeDiffers = -2;

utils::Error copy_error(int err) {
  if (err == kSizeDiffers) return utils::Error::text("the copy does not have the size of the source");
  return os_error(err);
}

// copy_bytes, and then the copy must be exactly as long as the source: a
// copy cut short is never taken for the photo.
int copy_whole(int in, int out) {
  int err = copy_bytes(in, out);
  if (err != 0) return err;
  struct stat from {
  }, to{};
  if (::fstat(in, &from) != 0 || ::fstat(out, &to) != 0) return errno;
  return from.st_size == to.st_size ? 0 : kSizeDiffers;
}

std::string folder_of(const std::string& path) {
  fs::path parent = fs::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

// Not an errno value: the file system cannot give a file its name without
// the risk of replacing another.
constexpr int kCannotName = -1;

// Gives the unnamed file `fd` the name `to`; EEXIST when `to` is taken.
int name_unnamed(int fd, const std::string& to) {
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno == EEXIST) return EEXIST;
  return kCannotName;
}

// Creates a hidden, exclusive temporary beside `to` that no walk takes for
// a photo; its path goes to `tmp`. Its name does not grow with the photo's:
// a photo named with all the 255 bytes a file system takes must still have
// a temporary beside it.
int open_temporary(const std::string& to, std::string& tmp) {
  static std::atomic<unsigned> counter{0};
  const std::string folder = folder_of(to);
  for (int attempt = 0; attempt < 100; ++attempt) {
    char unique[16];
    std::snprintf(unique, sizeof unique, "%x", counter.fetch_add(1));
    tmp = folder + "/" + utils::temporary_name("ingest", unique, "part");
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Renames `tmp` to `to` unless `to` exists (EEXIST then); `tmp` is gone on
// success.
int rename_no_replace(const std::string& tmp, const std::string& to) {
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
  if (::link(tmp.c_str(), to.c_str()) == 0) {
    ::unlink(tmp.c_str());
    return 0;
  }
  err = errno;
  if (err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EMLINK) return kCannotName;
  return err;
}

// A copy that is flushed later (make_durable) starts its way to the disk
// now, so that the flush finds the bytes written while the next files were
// copied. Only a hint: an error here changes nothing.
void start_writeback(int fd, bool durable) {
  if (!durable) ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

int sync_folder_of(const std::string& path) {
  fs::path parent = fs::path(path).parent_path();
  if (parent.empty()) parent = ".";
  Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return errno;
  if (::fsync(dir.get()) != 0 && errno != EINVAL) return errno;
  return 0;
}

}  // namespace

namespace {

SourceStamp stamp_of(const struct stat& st) {
  SourceStamp s;
  s.taken = true;
  s.device = static_cast<uint64_t>(st.st_dev);
  s.inode = static_cast<uint64_t>(st.st_ino);
  s.size = static_cast<int64_t>(st.st_size);
  s.modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  s.changed_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  return s;
}

}  // namespace

SourceStamp stamp_source(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return stamp_of(st);
}

utils::Status copy_file_exclusive(const std::string& from, const std::string& to, bool durable, SourceStamp* stamp) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return os_error(errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return os_error(errno);
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  if (stamp) *stamp = stamp_of(st);
  // A taken name is refused before a byte is copied; one taken meanwhile is
  // refused when the copy is given its name.
  if (::lstat(to.c_str(), &st) == 0) return os_error(EEXIST);
  // What a killed copy may have left in this folder goes before we write.
  const size_t stale = utils::remove_stale_temporaries_once(folder_of(to));
  if (stale > 0)
    logging::info("Korvel::ingest", "Removed " + std::to_string(stale) + " unfinished cop" +
                                        (stale == 1 ? "y" : "ies") + " left in " + utils::debug_quoted(folder_of(to)));
  ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  // The bytes go into a file without a name, which only gets the photo's
  // name once it is whole: a process that dies halfway leaves nothing.
  Fd out(::open(folder_of(to).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  if (out.valid()) {
    int err = copy_whole(in.get(), out.get());
    if (err == 0) start_writeback(out.get(), durable);
    if (err == 0 && durable && ::fsync(out.get()) != 0) err = errno;
    if (err == 0) err = name_unnamed(out.get(), to);
    int closed = out.close();
    if (err == 0 && closed != 0) {
      ::unlink(to.c_str());
      err = closed;
    }
    if (err == 0 && durable) {
      err = sync_folder_of(to);
      if (err != 0) ::unlink(to.c_str());
    }
    if (err != kCannotName) return err == 0 ? utils::ok_status() : utils::Status(copy_error(err));
    // No way to name it here: start again with a named temporary.
    if (::lseek(in.get(), 0, SEEK_SET) != 0) return os_error(errno);
  }

  // File systems without unnamed files: a hidden temporary beside the
  // target, renamed to the photo's name without replacing anything.
  std::string tmp;
  Fd named(open_temporary(to, tmp));
  if (!named.valid()) return os_error(errno);  // nothing of ours to remove
  int err = copy_whole(in.get(), named.get());
  if (err == 0) start_writeback(named.get(), durable);
  if (err == 0 && durable && ::fsync(named.get()) != 0) err = errno;
  int closed = named.close();
  if (err == 0) err = closed;
  if (err == 0) err = rename_no_replace(tmp, to);
  if (err == kCannotName) {
    // Neither renames without replacing nor links (a network share): the
    // photo is written under its own name, created exclusively.
    ::unlink(tmp.c_str());
    if (::lseek(in.get(), 0, SEEK_SET) != 0) return os_error(errno);
    Fd direct(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!direct.valid()) return os_error(errno);
    err = copy_whole(in.get(), direct.get());
    if (err == 0 && durable && ::fsync(direct.get()) != 0) err = errno;
    closed = direct.close();
    if (err == 0) err = closed;
    if (err != 0) {
      ::unlink(to.c_str());
      return copy_error(err);
    }
  } else if (err != 0) {
    ::unlink(tmp.c_str());
    return copy_error(err);
  }
  if (durable) {
    err = sync_folder_of(to);
    if (err != 0) {
      ::unlink(to.c_str());
      return os_error(err);
    }
  }
  return utils::ok_status();
}

std::vector<utils::Status> make_durable(const std::vector<std::string>& paths) {
  std::vector<utils::Status> out;
  out.reserve(paths.size());
  for (const auto& path : paths) {
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    int err = f.valid() ? 0 : errno;
    if (err == 0 && ::fsync(f.get()) != 0 && errno != EINVAL) err = errno;
    if (err == 0) err = f.close();
    out.push_back(err == 0 ? utils::ok_status() : utils::Status(os_error(err)));
  }
  // Each folder once, however many of the files it holds.
  std::vector<std::pair<std::string, int>> folders;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (!out[i].ok()) continue;
    const std::string folder = folder_of(paths[i]);
    auto known = std::find_if(folders.begin(), folders.end(), [&](const auto& f) { return f.first == folder; });
    if (known == folders.end()) {
      folders.emplace_back(folder, sync_folder_of(paths[i]));
      known = std::prev(folders.end());
    }
    if (known->second != 0) out[i] = os_error(known->second);
  }
  return out;
}

namespace {

// A copy first, and the source goes only once the copy is safely on disk:
// at once after a durable copy, or, with `later`, by remove_moved_source
// once the caller has flushed the copy.
utils::Result<MoveOutcome> copy_then_remove(const std::string& from, const std::string& to, bool later) {
  MoveOutcome outcome;
  auto copied = copy_file_exclusive(from, to, !later, &outcome.source_stamp);
  if (!copied.ok()) return std::move(copied).error();
  outcome.copied = true;
  if (later) {
    outcome.source_left = true;
    return outcome;
  }
  auto removed = remove_moved_source(from, to, outcome.source_stamp);
  if (removed.changed) {
    // The copy is of a version the source no longer holds: the source
    // stays as it is now, and the library gets no stale copy.
    ::unlink(to.c_str());
    return utils::Error::text(removed.why);
  }
  if (!removed.removed) outcome.source_kept = removed.why;
  return outcome;
}

}  // namespace

utils::Result<MoveOutcome> move_file_no_replace(const std::string& from, const std::string& to,
                                                bool remove_source_later) {
  MoveOutcome outcome;
  // A symbolic link brings the photo it points to: renamed, a relative link
  // would point elsewhere from its new folder, and any link would leave the
  // library depending on a file outside it. The link itself goes; the
  // photo it pointed to stays where it is.
  struct stat st {};
  if (::lstat(from.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return copy_then_remove(from, to, remove_source_later);
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return outcome;
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // A file system without no-replace renames: a hard link refuses an
    // existing target just the same.
    if (::link(from.c_str(), to.c_str()) == 0) {
      if (::unlink(from.c_str()) != 0) outcome.source_kept = os_error(errno).display;
      return outcome;
    }
    err = errno;
    if (err != EPERM && err != EOPNOTSUPP && err != EXDEV && err != EMLINK) return os_error(err);
  } else if (err != EXDEV) {
    return os_error(err);
  }
  // Another file system (or no links).
  return copy_then_remove(from, to, remove_source_later);
}

SourceRemoval remove_moved_source(const std::string& from, const std::string& to, const SourceStamp& copied) {
  SourceRemoval out;
  struct stat source {
  }, copy{};
  if (::stat(from.c_str(), &source) != 0 || ::stat(to.c_str(), &copy) != 0) {
    out.why = os_error(errno).display;
    return out;
  }
  // The copy was checked against the source when it was made; a source
  // written to since (a tagging tool, a camera still writing) is not the
  // photo that was copied, even at the same size.
  if (!copied.taken || stamp_of(source) != copied || source.st_size != copy.st_size) {
    out.changed = true;
    out.why = "the photo was written to after it was copied (its size or times changed)";
    return out;
  }
  if (::unlink(from.c_str()) != 0) {
    out.why = os_error(errno).display;
    return out;
  }
  out.removed = true;
  return out;
}

namespace {

// Opens a regular file for reading; -1 for anything else or on failure.
int open_regular(const std::string& path, struct stat& st) {
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    ::close(fd);
    return -1;
  }
  st = opened;
  return fd;
}

// Reads exactly `length` bytes at `offset`; false on an error or a short file.
bool read_at(int fd, off_t offset, size_t length, std::vector<char>& out) {
  out.resize(length);
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd, out.data() + done, length - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

EarlierCopy compare_with_earlier_copy(const std::string& source, const std::string& earlier) {
  struct stat a {
  }, b{};
  Fd in(open_regular(source, a));
  if (!in.valid()) return EarlierCopy::Unknown;
  Fd copy(open_regular(earlier, b));
  if (!copy.valid()) return EarlierCopy::Unknown;
  if (a.st_dev == b.st_dev && a.st_ino == b.st_ino) return EarlierCopy::Same;
  if (a.st_size != b.st_size) return EarlierCopy::Different;
  const size_t size = static_cast<size_t>(a.st_size);
  const size_t head = std::min(size, kEarlierCopyWindow);
  const size_t tail_from = std::max(head, size > kEarlierCopyWindow ? size - kEarlierCopyWindow : 0);
  std::vector<char> x, y;
  for (auto [offset, length] : {std::pair<size_t, size_t>{0, head}, {tail_from, size - tail_from}}) {
    if (length == 0) continue;
    if (!read_at(in.get(), static_cast<off_t>(offset), length, x) ||
        !read_at(copy.get(), static_cast<off_t>(offset), length, y))
      return EarlierCopy::Unknown;
    if (x != y) return EarlierCopy::Different;
  }
  return EarlierCopy::Same;
}

bool holds_same_photo(const std::string& from, const std::string& to) {
  struct stat link {};
  if (::lstat(to.c_str(), &link) != 0 || !S_ISREG(link.st_mode)) return false;
  struct stat a {
  }, b{};
  Fd in(open_regular(from, a));
  if (!in.valid()) return false;
  Fd copy(open_regular(to, b));
  if (!copy.valid()) return false;
  if (b.st_dev != link.st_dev || b.st_ino != link.st_ino) return false;  // replaced meanwhile
  if (a.st_dev == b.st_dev && a.st_ino == b.st_ino) return true;
  if (a.st_size != b.st_size) return false;
  constexpr size_t kStep = size_t{1} << 20;
  const size_t size = static_cast<size_t>(a.st_size);
  std::vector<char> x, y;
  for (size_t offset = 0; offset < size; offset += kStep) {
    const size_t length = std::min(kStep, size - offset);
    if (!read_at(in.get(), static_cast<off_t>(offset), length, x) ||
        !read_at(copy.get(), static_cast<off_t>(offset), length, y) || x != y)
      return false;
  }
  return true;
}

bool same_entry(const std::string& a, const std::string& b) {
  const fs::path pa(a), pb(b);
  if (pa.filename() != pb.filename()) return false;
  std::error_code ea, eb;
  const fs::path fa = fs::canonical(folder_of(a), ea), fb = fs::canonical(folder_of(b), eb);
  // Folders that cannot be resolved are taken as one: nothing is removed.
  if (ea || eb) return true;
  return fa == fb;
}

utils::Status create_folders(const std::string& folder) {
  if (folder.empty()) return utils::ok_status();
  std::string path;
  fs::path whole(folder);
  for (auto it = whole.begin(); it != whole.end(); ++it) {
    const std::string& part = it->native();
    if (part.empty()) continue;
    if (path.empty() || path.back() == '/' || part == "/") path += part;
    else path += "/" + part;
    if (part == "/" || part == "." || part == "..") continue;
    if (::mkdir(path.c_str(), 0777) == 0) continue;
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return os_error(ENOTDIR);
    }
    return os_error(err);
  }
  return utils::ok_status();
}

}  // namespace ingest
