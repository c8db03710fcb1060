// The update archive: a gzip-compressed tar of the program's files, read
// by our own small reader into a new folder beside the program, checked by
// starting its program, and swapped in with renames.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "platform/updater.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace platform::update {

namespace {

using utils::Error;

struct Gz {
  gzFile f = nullptr;
  ~Gz() {
    if (f) gzclose(f);
  }
  // Reads exactly `n` bytes; false at the end or on damage.
  bool read(void* into, size_t n) {
    auto* p = static_cast<char*>(into);
    while (n > 0) {
      unsigned chunk = n > (1u << 30) ? (1u << 30) : static_cast<unsigned>(n);
      int got = gzread(f, p, chunk);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
};

// A number of a tar header: octal text, or base-256 with the high bit set.
bool header_number(const char* field, size_t len, std::uint64_t& out) {
  out = 0;
  if (static_cast<unsigned char>(field[0]) & 0x80) {
    for (size_t i = 1; i < len; ++i) {
      if (out >> 56) return false;
      out = (out << 8) | static_cast<unsigned char>(field[i]);
    }
    return true;
  }
  size_t i = 0;
  while (i < len && (field[i] == ' ' || field[i] == '\0')) ++i;
  for (; i < len && field[i] >= '0' && field[i] <= '7'; ++i) {
    if (out >> 60) return false;
    out = out * 8 + static_cast<std::uint64_t>(field[i] - '0');
  }
  return true;
}

std::string header_text(const char* field, size_t len) { return std::string(field, strnlen(field, len)); }

// A name inside the archive as a relative path without "." parts; empty
// when it is absolute, climbs out with "..", or names nothing.
fs::path inside_name(const std::string& name) {
  if (name.empty() || name[0] == '/') return {};
  fs::path out;
  for (const auto& part : fs::path(name)) {
    if (part == "." || part.empty()) continue;
    if (part == "..") return {};
    out /= part;
  }
  return out;
}

// A descriptor closed with its holder.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens the folder `rel` below the open folder `root` one name at a time,
// making the folders that are missing, and never through a link: a name
// that is a link, or no folder, is refused.
Result<Fd> open_folder(int root, const fs::path& rel, const std::string& entry) {
  Fd cur(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (cur.fd < 0) return Error::text(std::string("cannot write the update: ") + std::strerror(errno));
  for (const auto& part : rel) {
    const std::string name = part.string();
    if (::mkdirat(cur.fd, name.c_str(), 0755) != 0 && errno != EEXIST)
      return Error::text("cannot write " + entry + ": " + std::strerror(errno));
    Fd next(::openat(cur.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd < 0) {
      if (errno == ELOOP || errno == ENOTDIR)
        return Error::text("the update archive names a file outside its folder: " + entry);
      return Error::text("cannot write " + entry + ": " + std::strerror(errno));
    }
    cur = std::move(next);
  }
  return cur;
}

// A link's target: a plain name in the link's own folder.
bool plain_name(const std::string& target) {
  return !target.empty() && target != "." && target != ".." && target.find('/') == std::string::npos;
}

Status write_entry(Gz& gz, int folder, const std::string& leaf, const std::string& entry, std::uint64_t size,
                   mode_t mode) {
  int fd = ::openat(folder, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error::text("cannot write " + entry + ": " + std::strerror(errno));
  std::vector<char> buf(1 << 16);
  std::uint64_t left = size;
  while (left > 0) {
    size_t n = left > buf.size() ? buf.size() : static_cast<size_t>(left);
    if (!gz.read(buf.data(), n)) {
      ::close(fd);
      return Error::text("the update archive is damaged or cut short");
    }
    for (size_t done = 0; done < n;) {
      ssize_t w = ::write(fd, buf.data() + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        std::string why = std::strerror(errno);
        ::close(fd);
        return Error::text("cannot write " + entry + ": " + why);
      }
      done += static_cast<size_t>(w);
    }
    left -= n;
  }
  bool ok = ::fchmod(fd, mode & 0755) == 0 && ::fsync(fd) == 0;
  std::string why = ok ? "" : std::strerror(errno);
  ::close(fd);
  if (!ok) return Error::text("cannot write " + entry + ": " + why);
  // The padding up to the next block.
  std::uint64_t pad = (512 - size % 512) % 512;
  char skip[512];
  if (pad && !gz.read(skip, static_cast<size_t>(pad))) return Error::text("the update archive is damaged or cut short");
  return utils::ok_status();
}

}  // namespace

Status unpack_archive(const fs::path& archive, const fs::path& into, std::uint64_t max_bytes) {
  Gz gz;
  gz.f = gzopen(archive.c_str(), "rb");
  if (!gz.f) return Error::text("cannot read the update archive " + archive.string());
  Fd root(::open(into.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.fd < 0) return Error::text("cannot write " + into.string() + ": " + std::strerror(errno));
  std::uint64_t total = 0;
  size_t entries = 0;
  std::string long_name, long_link;
  bool ended = false;
  struct Link {
    fs::path folder;
    std::string target, entry;
  };
  std::vector<Link> links;
  static const std::string not_ours = "the update is not an archive of the program's files";
  for (;;) {
    char h[512];
    if (!gz.read(h, sizeof h)) {
      if (entries == 0) return Error::text(not_ours);
      return Error::text("the update archive is damaged or cut short");
    }
    if (std::all_of(h, h + 512, [](char c) { return c == 0; })) {
      ended = true;
      break;
    }
    // The header's checksum: the sum of its bytes with the field as spaces.
    std::uint64_t sum = 0, want = 0;
    for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
    if (!header_number(h + 148, 8, want) || sum != want)
      return Error::text(entries ? "the update archive is damaged" : not_ours);
    if (++entries > 10000) return Error::text("the update archive holds too many files");
    std::uint64_t size = 0, mode = 0;
    if (!header_number(h + 124, 12, size) || !header_number(h + 100, 8, mode))
      return Error::text("the update archive is damaged");
    const char type = h[156];
    std::string name = header_text(h, 100);
    // The name's prefix, in POSIX archives only (GNU's keep times there).
    if (std::memcmp(h + 257, "ustar\0", 6) == 0 && h[345]) name = header_text(h + 345, 155) + "/" + name;
    std::string link = header_text(h + 157, 100);
    if (type == 'L' || type == 'K' || type == 'x' || type == 'g') {
      // A long name or link, or extended attributes, for the next entry.
      if (size > (1u << 20)) return Error::text("the update archive is damaged");
      std::string data(static_cast<size_t>((size + 511) / 512 * 512), '\0');
      if (!gz.read(data.data(), data.size())) return Error::text("the update archive is damaged or cut short");
      data.resize(static_cast<size_t>(size));
      if (type == 'L') long_name = header_text(data.data(), data.size());
      if (type == 'K') long_link = header_text(data.data(), data.size());
      if (type == 'x') {
        // Records "<length> <key>=<value>\n".
        for (size_t at = 0; at < data.size();) {
          size_t space = data.find(' ', at);
          if (space == std::string::npos) break;
          size_t len = std::strtoul(data.c_str() + at, nullptr, 10);
          if (len == 0 || at + len > data.size()) break;
          std::string record = data.substr(space + 1, at + len - space - 2);
          if (record.rfind("path=", 0) == 0) long_name = record.substr(5);
          if (record.rfind("linkpath=", 0) == 0) long_link = record.substr(9);
          at += len;
        }
      }
      continue;
    }
    if (!long_name.empty()) name = long_name;
    if (!long_link.empty()) link = long_link;
    long_name.clear();
    long_link.clear();
    fs::path rel = inside_name(name);
    if (rel.empty()) {
      if (type == '5' && !name.empty() && name[0] != '/' && name.find("..") == std::string::npos) continue;  // "./"
      return Error::text("the update archive names a file outside its folder: " + name);
    }
    if (name.find_first_of("\n\r") != std::string::npos)
      return Error::text("the update archive names a file with a line break: " + name);
    if (type == '5') {
      auto folder = open_folder(root.fd, rel, name);
      if (!folder.ok()) return folder.error();
      continue;
    }
    if (type == '2' && !plain_name(link))
      return Error::text("the update archive links outside its folder: " + name + " -> " + link);
    if (type != '0' && type != '\0' && type != '7' && type != '2')
      return Error::text("the update archive holds an entry that is no file or folder: " + name);
    // Every folder of the name is opened without following a link.
    auto folder = open_folder(root.fd, rel.parent_path(), name);
    if (!folder.ok()) return folder.error();
    const std::string leaf = rel.filename().string();
    if (type == '2') {
      if (::symlinkat(link.c_str(), folder->fd, leaf.c_str()) != 0)
        return Error::text("cannot write " + name + ": " + std::strerror(errno));
      links.push_back({rel.parent_path(), link, name});
      continue;
    }
    total += size;
    if (total > max_bytes) return Error::text("the update archive unpacks to more than the update's limit");
    auto st = write_entry(gz, folder->fd, leaf, name, size, static_cast<mode_t>(mode));
    if (!st.ok()) return st;
  }
  if (!ended) return Error::text("the update archive is damaged or cut short");
  // A link names a file of the archive beside it: never a folder, another
  // link or nothing.
  for (const auto& l : links) {
    auto folder = open_folder(root.fd, l.folder, l.entry);
    if (!folder.ok()) return folder.error();
    struct stat st {};
    if (::fstatat(folder->fd, l.target.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      return Error::text("the update archive links to no file of its own: " + l.entry + " -> " + l.target);
  }
  return utils::ok_status();
}

namespace {

// Removes a folder made for an update, whatever it holds.
struct DropFolder {
  fs::path p;
  ~DropFolder() {
    std::error_code e;
    if (!p.empty()) fs::remove_all(p, e);
  }
};

bool exchange(const fs::path& a, const fs::path& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

void sync_folder(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Runs `program --self-check` in a process group of its own: it passes when
// it exits with 0 within `limit`. The group is killed at the end in every
// case, so nothing that the check started runs on after it.
Status start_check(const fs::path& program, std::chrono::milliseconds limit) {
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) return Error::text(std::string("cannot start the check: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string path = program.string(), flag = "--self-check";
  char* argv[] = {path.data(), flag.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(err[1]);
  if (rc != 0) {
    ::close(err[0]);
    return Error::text(std::string("the updated program does not start: ") + std::strerror(rc));
  }
  // Its first words on standard error say why it fails; the rest is read
  // and dropped, so that it never blocks on a full pipe.
  std::string said;
  bool open = true, exited = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!exited) {
    siginfo_t info{};
    // Seen ended but not reaped: its id, and so its group's, stays taken
    // until the group is killed below.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
      exited = true;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    const int wait_ms = static_cast<int>(std::min<long long>(left, 50));
    if (open) {
      pollfd p{err[0], POLLIN, 0};
      if (::poll(&p, 1, wait_ms) > 0) {
        char buf[4096];
        ssize_t n = ::read(err[0], buf, sizeof buf);
        if (n > 0 && said.size() < 2048) said.append(buf, static_cast<size_t>(n));
        if (n == 0) open = false;
      }
    } else {
      ::poll(nullptr, 0, wait_ms);
    }
  }
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ::close(err[0]);
  if (!exited)
    return Error::text(
        "the updated program does not start: its check did not end within " +
        (limit.count() % 1000 ? std::to_string(limit.count()) + " ms" : std::to_string(limit.count() / 1000) + " s"));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return utils::ok_status();
  said = said.substr(0, said.find('\n'));
  return Error::text("the updated program does not start" + (said.empty() ? std::string() : ": " + said));
}

// The marker of a swap: written before the first rename, removed after the
// last. It names the folder the new files came from and, for each entry that
// trades places, how (exchanged with the installed one, or moved in) and
// the identity of the incoming file, which tells where it is now.
constexpr const char* kMarkerHead = "korvel update swap 1";

struct SwapEntry {
  char how = 'x';  // 'x' exchanged, 'm' moved in
  dev_t dev = 0;
  ino_t ino = 0;
  std::string name;
};

std::string marker_text(const std::string& staging, const std::vector<SwapEntry>& entries) {
  std::string out = std::string(kMarkerHead) + "\n" + staging + "\n";
  for (const auto& e : entries)
    out += std::string(1, e.how) + " " + std::to_string(e.dev) + " " + std::to_string(e.ino) + " " + e.name + "\n";
  return out;
}

bool parse_marker(const std::string& text, std::string& staging, std::vector<SwapEntry>& entries) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) return false;  // cut short
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (lines.size() < 3 || lines[0] != kMarkerHead) return false;
  staging = lines[1];
  if (staging.empty() || staging.find('/') != std::string::npos) return false;
  for (size_t i = 2; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    SwapEntry e;
    unsigned long long dev = 0, ino = 0;
    int used = 0;
    if (l.size() < 2 || (l[0] != 'x' && l[0] != 'm') ||
        std::sscanf(l.c_str() + 1, " %llu %llu %n", &dev, &ino, &used) < 2 || used <= 0)
      return false;
    e.how = l[0];
    e.dev = static_cast<dev_t>(dev);
    e.ino = static_cast<ino_t>(ino);
    e.name = l.substr(1 + static_cast<size_t>(used));
    if (e.name.empty() || e.name.find('/') != std::string::npos || e.name == "." || e.name == "..") return false;
    entries.push_back(std::move(e));
  }
  return true;
}

bool is(const fs::path& p, const SwapEntry& e) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && st.st_dev == e.dev && st.st_ino == e.ino;
}

// Puts the entries that had already changed places back (undo) or moves the
// rest in (finish), as the entries' incoming files show.
void settle(const fs::path& dir, const fs::path& staging, const std::vector<SwapEntry>& entries, bool finish) {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const fs::path installed = dir / it->name, incoming = staging / it->name;
    const bool in_place = is(installed, *it), waiting = is(incoming, *it);
    if (finish && waiting) {
      if (it->how == 'x') exchange(incoming, installed);
      else ::renameat2(AT_FDCWD, incoming.c_str(), AT_FDCWD, installed.c_str(), RENAME_NOREPLACE);
    } else if (!finish && in_place) {
      if (it->how == 'x') exchange(incoming, installed);
      else ::renameat2(AT_FDCWD, installed.c_str(), AT_FDCWD, incoming.c_str(), RENAME_NOREPLACE);
    }
  }
  sync_folder(dir);
}

bool process_ended(const std::string& rest) {
  // "<pid>-<n>...": the process that made it.
  const size_t dash = rest.find('-');
  if (dash == 0 || dash == std::string::npos || dash > 10) return false;
  if (rest.substr(0, dash).find_first_not_of("0123456789") != std::string::npos) return false;
  const long pid = std::atol(rest.substr(0, dash).c_str());
  return pid > 0 && pid != ::getpid() && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace

Status install_archive(const fs::path& downloaded, const fs::path& program, const std::string& signature,
                       const PublicKey& key, const std::string& version, std::uint64_t max_bytes,
                       const InstallOptions& options) {
  DropFolder drop_download{downloaded};
  auto comment = verify_file(downloaded, signature, key);
  if (!comment.ok()) return comment.error();
  if (!newer_version(version, options.running_version))
    return Error::text("version " + version + " is not newer than the running " + options.running_version);
  const std::string arch = options.arch.empty() ? machine_arch() : options.arch;
  const std::string signed_name = signed_file_name(*comment), expected = release_file_name(version, arch);
  if (expected.empty() || signed_name != expected)
    return Error::text("the signed update is " + (signed_name.empty() ? std::string("unnamed") : signed_name) +
                       ", not " + expected);
  auto cancelled = [&] { return options.cancel && options.cancel->load(); };

  const fs::path dir = program.parent_path();
  static std::atomic<unsigned> counter{0};
  const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  const std::string staging_name = "." + program.filename().string() + ".update-" + tag;
  fs::path staging = dir / staging_name;
  std::error_code ec;
  if (!fs::create_directory(staging, ec) || ec)
    return Error::text("cannot write " + staging.string() + ": " + (ec ? ec.message() : "it exists"));
  DropFolder drop_staging{staging};
  auto unpacked = unpack_archive(downloaded, staging, max_bytes);
  if (!unpacked.ok()) return unpacked;

  // The new program must be there, and start with every module it loads.
  const fs::path fresh = staging / program.filename();
  struct stat st {};
  if (::lstat(fresh.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR))
    return Error::text("the update archive holds no program " + program.filename().string());
  if (cancelled()) return Error::text("the download was cancelled");
  auto checked = start_check(fresh, options.start_check_limit);
  if (!checked.ok()) return checked;
  if (cancelled()) return Error::text("the download was cancelled");

  // Each of the archive's top entries changes places with the installed
  // one; on a failure the ones done change back.
  std::vector<std::string> names;
  for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) return Error::text("cannot read " + staging.string() + ": " + ec.message());
  // The program last: until then the installed one still finds its files,
  // and a swap cut short is undone at the next start.
  std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
    bool pa = a == program.filename().string(), pb = b == program.filename().string();
    return pa != pb ? pb : a < b;
  });
  std::vector<SwapEntry> entries;
  const std::string ours = "." + program.filename().string() + ".";
  for (const auto& n : names) {
    // Names like the updates' own, which a start would take as left over.
    if (n.rfind(ours, 0) == 0) return Error::text("the update archive holds a file named as an update's: " + n);
    SwapEntry e;
    e.name = n;
    e.how = ::lstat((dir / n).c_str(), &st) == 0 ? 'x' : 'm';
    if (::lstat((staging / n).c_str(), &st) != 0) return Error::text("cannot read " + (staging / n).string());
    e.dev = st.st_dev;
    e.ino = st.st_ino;
    entries.push_back(std::move(e));
  }

  // The marker, whole on the disk before the first rename, and locked while
  // the swap runs: a start beside it leaves a swap under way alone.
  const fs::path marker = dir / (staging_name + ".swap"), marker_new = dir / (staging_name + ".swap-new");
  Fd lock(::open(marker_new.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.fd < 0) return Error::text("cannot write " + marker_new.string() + ": " + std::strerror(errno));
  const std::string text = marker_text(staging_name, entries);
  bool written = ::flock(lock.fd, LOCK_EX) == 0 &&
                 ::write(lock.fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                 ::fsync(lock.fd) == 0 && ::rename(marker_new.c_str(), marker.c_str()) == 0;
  if (!written) {
    std::string why = std::strerror(errno);
    ::unlink(marker_new.c_str());
    return Error::text("cannot write " + marker.string() + ": " + why);
  }
  sync_folder(dir);
  auto unmark = [&] {
    ::unlink(marker.c_str());
    sync_folder(dir);
  };

  int renames = 0;
  for (const auto& e : entries) {
    const fs::path installed = dir / e.name, incoming = staging / e.name;
    bool ok = e.how == 'x'
                  ? exchange(incoming, installed)
                  : ::renameat2(AT_FDCWD, incoming.c_str(), AT_FDCWD, installed.c_str(), RENAME_NOREPLACE) == 0;
    if (!ok) {
      std::string why = std::strerror(errno);
      settle(dir, staging, entries, false);
      unmark();
      return Error::text((e.how == 'x' ? "cannot replace " : "cannot write ") + installed.string() + ": " + why);
    }
    if (++renames == options.kill_after_renames) ::kill(::getpid(), SIGKILL);
  }
  sync_folder(dir);
  unmark();
  // The staging folder now holds the old files, removed with it.
  return utils::ok_status();
}

void repair_interrupted_update(const fs::path& program) {
  const fs::path dir = program.parent_path();
  const std::string prefix = "." + program.filename().string() + ".";
  const std::string update = prefix + "update-", download = prefix + "download-";
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (n.rfind(update, 0) == 0 || n.rfind(download, 0) == 0) names.push_back(std::move(n));
  }
  std::sort(names.begin(), names.end());
  std::set<std::string> kept;  // folders of swaps that run now
  // First the swaps cut short.
  for (const auto& n : names) {
    if (n.rfind(update, 0) != 0 || n.size() < 5 || n.compare(n.size() - 5, 5, ".swap") != 0) continue;
    const fs::path marker = dir / n;
    Fd fd(::open(marker.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.fd < 0) continue;
    struct stat held {
    }, now{};
    if (::flock(fd.fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd.fd, &held) != 0 || ::lstat(marker.c_str(), &now) != 0 ||
        held.st_ino != now.st_ino || held.st_dev != now.st_dev) {
      // A swap under way in a running program, or one just ended.
      kept.insert(n.substr(0, n.size() - 5));
      continue;
    }
    std::string text;
    char buf[4096];
    for (ssize_t got; (got = ::read(fd.fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(got));
    std::string staging_name;
    std::vector<SwapEntry> entries;
    if (parse_marker(text, staging_name, entries)) {
      const fs::path staging = dir / staging_name;
      // The program trades places last: once it has, the rest has too.
      bool program_moved = false;
      for (const auto& e : entries)
        if (e.name == program.filename().string()) program_moved = is(dir / e.name, e);
      settle(dir, staging, entries, program_moved);
      std::fprintf(stderr, "Korvel: an update cut short was %s\n", program_moved ? "finished" : "undone");
      fs::remove_all(staging, ec);
    }
    ::unlink(marker.c_str());
    sync_folder(dir);
  }
  // Then what updates of ended processes left.
  for (const auto& n : names) {
    const bool folder = n.rfind(update, 0) == 0;
    const std::string rest = n.substr(folder ? update.size() : download.size());
    if (kept.count(n) || !process_ended(rest)) continue;
    if (folder && n.size() >= 5 && n.compare(n.size() - 5, 5, ".swap") == 0) continue;
    std::error_code rm;
    struct stat st {};
    if (::lstat((dir / n).c_str(), &st) != 0) continue;
    if (folder && S_ISDIR(st.st_mode)) fs::remove_all(dir / n, rm);
    else if (S_ISREG(st.st_mode)) fs::remove(dir / n, rm);
  }
}

void repair_interrupted_update() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && !exe.empty()) repair_interrupted_update(exe);
}

}  // namespace platform::update
