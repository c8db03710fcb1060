#include "ingest/file_ops.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "fs_helpers/fs_helpers.hpp"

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

int sync_folder_of(const std::string& path) {
  fs::path parent = fs::path(path).parent_path();
  if (parent.empty()) parent = ".";
  Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return errno;
  if (::fsync(dir.get()) != 0 && errno != EINVAL) return errno;
  return 0;
}

}  // namespace

utils::Status copy_file_exclusive(const std::string& from, const std::string& to, bool durable) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return os_error(errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return os_error(errno);
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!out.valid()) return os_error(errno);  // nothing of ours to remove
  ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  int err = copy_bytes(in.get(), out.get());
  if (err == 0 && durable && ::fsync(out.get()) != 0) err = errno;
  int closed = out.close();
  if (err == 0) err = closed;
  if (err == 0 && durable) err = sync_folder_of(to);
  if (err != 0) {
    ::unlink(to.c_str());
    return os_error(err);
  }
  return utils::ok_status();
}

utils::Result<MoveOutcome> move_file_no_replace(const std::string& from, const std::string& to) {
  MoveOutcome outcome;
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
  // Another file system (or no links): a durable copy first, and the source
  // goes only once the copy is safely on disk.
  auto copied = copy_file_exclusive(from, to, true);
  if (!copied.ok()) return std::move(copied).error();
  outcome.copied = true;
  if (::unlink(from.c_str()) != 0) outcome.source_kept = os_error(errno).display;
  return outcome;
}

utils::Status create_folders(const std::string& folder) {
  if (folder.empty()) return utils::ok_status();
  std::string path;
  fs::path whole(folder);
  for (auto it = whole.begin(); it != whole.end(); ++it) {
    const std::string& part = it->native();
    if (part.empty()) continue;
    if (path.empty() || path.back() == '/' || part == "/")
      path += part;
    else
      path += "/" + part;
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
