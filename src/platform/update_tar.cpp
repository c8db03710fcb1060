// The update archive's reader: a gzip-compressed tar of the program's
// files, unpacked by our own small reader into a folder beside the
// program, never through a link and never outside that folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/update_files.hpp"
#include "platform/updater.hpp"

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

// How deep and how long the names of an update may be: far beyond the
// program's own files, and within what every file system takes.
constexpr size_t kMaxDepth = 32, kMaxPart = 255, kMaxPath = 4096;

// A name for a message: its start when it is long.
std::string shown(const std::string& name) { return name.size() > 200 ? name.substr(0, 200) + "..." : name; }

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

// Why a name of the archive is too deep or too long; empty when it is not.
std::string too_long(const std::string& name, const fs::path& rel) {
  if (name.size() > kMaxPath)
    return "the update archive names a path longer than " + std::to_string(kMaxPath) + " bytes: " + shown(name);
  size_t depth = 0;
  for (const auto& part : rel) {
    if (part.native().size() > kMaxPart)
      return "the update archive names a file or folder longer than " + std::to_string(kMaxPart) +
             " bytes: " + shown(name);
    ++depth;
  }
  if (depth > kMaxDepth)
    return "the update archive names a path deeper than " + std::to_string(kMaxDepth) + " folders: " + shown(name);
  return {};
}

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
  return !target.empty() && target.size() <= kMaxPart && target != "." && target != ".." &&
         target.find('/') == std::string::npos;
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
          if (len == 0 || at + len > data.size() || space + 2 > at + len) break;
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
      return Error::text("the update archive names a file outside its folder: " + shown(name));
    }
    if (name.find_first_of("\n\r") != std::string::npos)
      return Error::text("the update archive names a file with a line break: " + shown(name));
    if (auto why = too_long(name, rel); !why.empty()) return Error::text(why);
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

}  // namespace platform::update
