// The update archive: a gzip-compressed tar of the program's files, read
// by our own small reader into a new folder beside the program, checked by
// starting its program, and swapped in with renames.
#include <fcntl.h>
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
#include "utils/child_process.hpp"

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

// Whether a link at `at` (relative to the folder) pointing to `target`
// stays inside the folder.
bool link_stays_inside(const fs::path& at, const std::string& target) {
  if (target.empty() || target[0] == '/') return false;
  int depth = 0;
  for (const auto& part : at.parent_path()) {
    (void)part;
    ++depth;
  }
  for (const auto& part : fs::path(target)) {
    if (part == "." || part.empty()) continue;
    if (part == "..") {
      if (--depth < 0) return false;
    } else {
      ++depth;
    }
  }
  return true;
}

Status write_entry(Gz& gz, const fs::path& file, std::uint64_t size, mode_t mode) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error::text("cannot write " + file.string() + ": " + std::strerror(errno));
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
        return Error::text("cannot write " + file.string() + ": " + why);
      }
      done += static_cast<size_t>(w);
    }
    left -= n;
  }
  bool ok = ::fchmod(fd, mode & 0755) == 0 && ::fsync(fd) == 0;
  std::string why = ok ? "" : std::strerror(errno);
  ::close(fd);
  if (!ok) return Error::text("cannot write " + file.string() + ": " + why);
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
  std::error_code ec;
  std::uint64_t total = 0;
  size_t entries = 0;
  std::string long_name, long_link;
  bool ended = false;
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
    const fs::path at = into / rel;
    if (type == '5') {
      fs::create_directories(at, ec);
      if (ec) return Error::text("cannot write " + at.string() + ": " + ec.message());
      continue;
    }
    fs::create_directories(at.parent_path(), ec);
    if (ec) return Error::text("cannot write " + at.string() + ": " + ec.message());
    // Nothing is written through a link made by an earlier entry.
    for (fs::path p = at.parent_path(); p != into && p.has_relative_path(); p = p.parent_path())
      if (fs::is_symlink(p, ec)) return Error::text("the update archive names a file outside its folder: " + name);
    if (type == '2') {
      if (!link_stays_inside(rel, link))
        return Error::text("the update archive links outside its folder: " + name + " -> " + link);
      fs::create_symlink(link, at, ec);
      if (ec) return Error::text("cannot write " + at.string() + ": " + ec.message());
      continue;
    }
    if (type != '0' && type != '\0' && type != '7')
      return Error::text("the update archive holds an entry that is no file or folder: " + name);
    total += size;
    if (total > max_bytes) return Error::text("the update archive unpacks to more than the update's limit");
    auto st = write_entry(gz, at, size, static_cast<mode_t>(mode));
    if (!st.ok()) return st;
  }
  if (!ended) return Error::text("the update archive is damaged or cut short");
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

}  // namespace

Status install_archive(const fs::path& downloaded, const fs::path& program, const std::string& signature,
                       const PublicKey& key, const std::string& version, std::uint64_t max_bytes) {
  DropFolder drop_download{downloaded};
  auto comment = verify_file(downloaded, signature, key);
  if (!comment.ok()) return comment.error();
  const std::string signed_name = signed_file_name(*comment);
  if (!name_carries_version(signed_name, version))
    return Error::text("the signed update is " + (signed_name.empty() ? std::string("unnamed") : signed_name) +
                       ", not version " + version);

  const fs::path dir = program.parent_path();
  static std::atomic<unsigned> counter{0};
  const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  fs::path staging = dir / ("." + program.filename().string() + ".update-" + tag);
  std::error_code ec;
  if (!fs::create_directory(staging, ec) || ec)
    return Error::text("cannot write " + staging.string() + ": " + (ec ? ec.message() : "it exists"));
  DropFolder drop_staging{staging};
  auto unpacked = unpack_archive(downloaded, staging, max_bytes);
  if (!unpacked.ok()) return unpacked;

  // The new program must be there and start.
  const fs::path fresh = staging / program.filename();
  struct stat st {};
  if (::lstat(fresh.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR))
    return Error::text("the update archive holds no program " + program.filename().string());
  {
    utils::ChildOptions o;
    o.input = utils::ChildStream::Null;
    o.output = utils::ChildStream::Null;
    o.errors = utils::ChildStream::Null;
    auto child = utils::ChildProcess::start({fresh.string(), "--version"}, o);
    if (!child.ok()) return Error::text("the updated program does not start: " + child.error().display);
    auto code = child->wait(utils::ChildProcess::Clock::now() + std::chrono::seconds(120));
    if (child->running()) child->kill();
    if (!code || *code != 0) return Error::text("the updated program does not start");
  }

  // Each of the archive's top entries changes places with the installed
  // one; on a failure the ones done change back.
  std::vector<std::string> names;
  for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) return Error::text("cannot read " + staging.string() + ": " + ec.message());
  // The program last: until then the installed one still finds its files.
  std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
    bool pa = a == program.filename().string(), pb = b == program.filename().string();
    return pa != pb ? pb : a < b;
  });
  std::vector<std::pair<std::string, bool>> done;  // name, exchanged (else moved in)
  auto undo = [&] {
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
      if (it->second) exchange(staging / it->first, dir / it->first);
      else ::rename((dir / it->first).c_str(), (staging / it->first).c_str());
    }
  };
  for (const auto& n : names) {
    const fs::path installed = dir / n, incoming = staging / n;
    if (::lstat(installed.c_str(), &st) == 0) {
      if (!exchange(incoming, installed)) {
        std::string why = std::strerror(errno);
        undo();
        return Error::text("cannot replace " + installed.string() + ": " + why);
      }
      done.emplace_back(n, true);
    } else {
      if (::renameat2(AT_FDCWD, incoming.c_str(), AT_FDCWD, installed.c_str(), RENAME_NOREPLACE) != 0) {
        std::string why = std::strerror(errno);
        undo();
        return Error::text("cannot write " + installed.string() + ": " + why);
      }
      done.emplace_back(n, false);
    }
  }
  // The staging folder now holds the old files, removed with it.
  return utils::ok_status();
}

}  // namespace platform::update
