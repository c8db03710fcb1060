// The swap of an update: the new files trade places with the installed
// ones by renames, under a lock of the program's folder, with a marker on
// the disk that lets the next start finish or undo a swap cut short.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <vector>

#include "platform/update_files.hpp"
#include "platform/updater.hpp"

namespace fs = std::filesystem;

namespace platform::update {

void sync_folder(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::string update_prefix(const fs::path& program) { return "." + program.filename().string() + "."; }

namespace {

using utils::Error;

bool exchange(const fs::path& a, const fs::path& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

// The lock of the program's folder, held for a swap and for the repair of
// one at a start: two processes that share one installation never swap
// at once. The lock file is opened without following a link, and removed
// by its holder before it lets go: whoever locked a file that is no longer
// there opens it again.
struct FolderLock {
  Fd fd;
  fs::path file;
  std::string why;    // when it is not held
  bool busy = false;  // held by another process
  FolderLock() = default;
  FolderLock(FolderLock&&) = default;
  ~FolderLock() {
    if (fd.fd >= 0) ::unlink(file.c_str());
  }
};

bool same_file(int fd, const fs::path& path) {
  struct stat held {
  }, now{};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
         held.st_ino == now.st_ino;
}

FolderLock lock_folder(const fs::path& program) {
  FolderLock out;
  const fs::path dir = program.parent_path();
  out.file = dir / (update_prefix(program) + "update.lock");
  const std::string cannot = "cannot lock \"" + dir.string() + "\" for the update: ";
  for (int attempt = 0; attempt < 100; ++attempt) {
    Fd fd(::open(out.file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
    struct stat st {};
    if (fd.fd < 0) {
      out.why = cannot + (errno == ELOOP ? out.file.filename().string() + " is a link" : std::strerror(errno));
      return out;
    }
    if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      out.why = cannot + out.file.filename().string() + " is no file";
      return out;
    }
    int rc;
    while ((rc = ::flock(fd.fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
      out.busy = errno == EWOULDBLOCK;
      out.why = out.busy ? "another Korvel is updating the program's folder \"" + dir.string() +
                               "\": try again once it has finished"
                         : cannot + std::strerror(errno);
      return out;
    }
    if (same_file(fd.fd, out.file)) {
      out.fd = std::move(fd);
      return out;
    }
    // Its holder removed it as it let go: the next one is a new file.
  }
  out.why = cannot + "its lock file keeps changing";
  return out;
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

// A plain name of an entry in the program's folder.
bool plain_entry(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// The entries of a marker whose staging folder is `staging`: the marker's
// own name without ".swap". Any other marker names none.
std::optional<std::vector<SwapEntry>> parse_marker(const std::string& text, const std::string& staging) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) return std::nullopt;  // cut short
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (lines.size() < 3 || lines[0] != kMarkerHead || lines[1] != staging || !plain_entry(staging)) return std::nullopt;
  std::vector<SwapEntry> entries;
  for (size_t i = 2; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    SwapEntry e;
    unsigned long long dev = 0, ino = 0;
    int used = 0;
    if (l.size() < 2 || (l[0] != 'x' && l[0] != 'm') ||
        std::sscanf(l.c_str() + 1, " %llu %llu %n", &dev, &ino, &used) < 2 || used <= 0)
      return std::nullopt;
    e.how = l[0];
    e.dev = static_cast<dev_t>(dev);
    e.ino = static_cast<ino_t>(ino);
    e.name = l.substr(1 + static_cast<size_t>(used));
    if (!plain_entry(e.name)) return std::nullopt;
    entries.push_back(std::move(e));
  }
  return entries;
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

bool ends_with(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

Status swap_in(const fs::path& program, const fs::path& staging, int kill_after_renames) {
  const fs::path dir = program.parent_path();
  const std::string staging_name = staging.filename().string();
  std::error_code ec;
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
  const std::string ours = update_prefix(program);
  struct stat st {};
  for (const auto& n : names) {
    // Names like the updates' own, which a start would take as left over.
    if (n.rfind(ours, 0) == 0) return Error::text("the update archive holds a file named as an update's: " + n);
    SwapEntry e;
    e.name = n;
    if (::lstat((staging / n).c_str(), &st) != 0) return Error::text("cannot read " + (staging / n).string());
    e.dev = st.st_dev;
    e.ino = st.st_ino;
    entries.push_back(std::move(e));
  }

  FolderLock folder = lock_folder(program);
  if (folder.fd.fd < 0) return Error::text(folder.why);
  // Looked at under the lock: what is installed now.
  for (auto& e : entries) e.how = ::lstat((dir / e.name).c_str(), &st) == 0 ? 'x' : 'm';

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
    if (++renames == kill_after_renames) ::kill(::getpid(), SIGKILL);
  }
  sync_folder(dir);
  unmark();
  return utils::ok_status();
}

void repair_interrupted_update(const fs::path& program) {
  const fs::path dir = program.parent_path();
  const std::string prefix = update_prefix(program);
  const std::string update = prefix + "update-", download = prefix + "download-";
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (n.rfind(update, 0) == 0 || n.rfind(download, 0) == 0) names.push_back(std::move(n));
  }
  if (names.empty()) return;
  // A swap of another process that shares this folder runs now: it is
  // left alone, and so is what it may still need.
  FolderLock folder = lock_folder(program);
  if (folder.busy) return;
  std::sort(names.begin(), names.end());
  std::set<std::string> kept;  // folders of swaps that run now
  // First the swaps cut short.
  for (const auto& n : names) {
    if (n.rfind(update, 0) != 0 || !ends_with(n, ".swap")) continue;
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
    for (ssize_t got; (got = ::read(fd.fd, buf, sizeof buf)) > 0 && text.size() < (1u << 20);)
      text.append(buf, static_cast<size_t>(got));
    // The staging folder is the marker's own name without ".swap": a
    // marker that names another is removed, and nothing else.
    const std::string staging_name = n.substr(0, n.size() - 5);
    if (auto entries = parse_marker(text, staging_name)) {
      const fs::path staging = dir / staging_name;
      struct stat st {};
      if (::lstat(staging.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) entries->clear();  // nothing to trade back
      // The program trades places last: once it has, the rest has too.
      bool program_moved = false;
      for (const auto& e : *entries)
        if (e.name == program.filename().string()) program_moved = is(dir / e.name, e);
      settle(dir, staging, *entries, program_moved);
      std::fprintf(stderr, "Korvel: an update cut short was %s\n", program_moved ? "finished" : "undone");
      fs::remove_all(staging, ec);
    } else {
      std::fprintf(stderr, "Korvel: the update marker %s names no swap of its own; it was removed\n", n.c_str());
    }
    ::unlink(marker.c_str());
    sync_folder(dir);
  }
  // Then what updates of ended processes left.
  for (const auto& n : names) {
    const bool folder_entry = n.rfind(update, 0) == 0;
    const std::string rest = n.substr(folder_entry ? update.size() : download.size());
    if (kept.count(n) || !process_ended(rest)) continue;
    if (folder_entry && ends_with(n, ".swap")) continue;
    std::error_code rm;
    struct stat st {};
    if (::lstat((dir / n).c_str(), &st) != 0) continue;
    if (folder_entry && S_ISDIR(st.st_mode)) fs::remove_all(dir / n, rm);
    else if (S_ISREG(st.st_mode)) fs::remove(dir / n, rm);
  }
}

void repair_interrupted_update() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && !exe.empty()) repair_interrupted_update(exe);
}

}  // namespace platform::update
