/*
 * Gives tests temporary folders, writable copies of fixtures, whole-file reads and writes, and
 * private mounts. The source and build folders are fixed at compile time by two macros. The mount
 * helpers first move the calling thread into its own mount namespace and report a refusal as text,
 * so the caller can skip.
 */
#include "support/test_support.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace testing_support {

TempDir::TempDir(const std::string& prefix) {
  std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the six X's in the buffer itself, so tmpl holds the real folder name
  // afterwards.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restore permissions that a test may have taken away, then remove.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // An error code of its own, so one entry that cannot be changed does not end the walk through
    // the loop's check of ec.
    std::error_code ec2;
    // Symbolic links are left out because permissions() follows them and would change the target,
    // which may lie outside this folder.
    if (!it->is_symlink(ec2)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec2);
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

fs::path fixtures_dir() { return fs::path(KORVEL_SOURCE_DIR) / "tests" / "fixtures"; }
fs::path photos_dir() { return fixtures_dir() / "photos"; }
fs::path binary_dir() { return fs::path(KORVEL_BINARY_DIR); }
fs::path source_dir() { return fs::path(KORVEL_SOURCE_DIR); }

fs::path copy_writable(const fs::path& from, const fs::path& to_dir) {
  fs::create_directories(to_dir);
  // A file "a/b.jpg" copied into "t" becomes "t/b.jpg". `from` must not end in a slash, as
  // filename() is then empty.
  fs::path dest = to_dir / from.filename();
  fs::copy(from, dest, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  std::error_code ec;
  fs::permissions(dest, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add, ec);
  if (fs::is_directory(dest)) {
    for (auto& e : fs::recursive_directory_iterator(dest))
      fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  return dest;
}

void write_file(const fs::path& p, const std::string& bytes) {
  // A bare file name has no parent, and there is no folder to create for it.
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// A missing file reads as an empty string, the same as an empty file.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {

// A mount namespace of this thread's own, its mounts private.
std::string own_mount_namespace() {
  if (::unshare(CLONE_NEWNS) != 0) return std::string("no mount namespace of our own: ") + std::strerror(errno);
  // Where mounts are shared, as is common, a mount made in the new namespace would otherwise
  // spread back to the rest of the system.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("mounts cannot be made private: ") + std::strerror(errno);
  return {};
}

}  // namespace

std::string mount_private_tmpfs(const std::filesystem::path& at, size_t bytes) {
  if (auto why = own_mount_namespace(); !why.empty()) return why;
  std::filesystem::create_directories(at);
  // For 1 MiB the option reads "size=1048576"; writes beyond that fail as on a full disk.
  const std::string options = "size=" + std::to_string(bytes);
  if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
    return std::string("no tmpfs can be mounted: ") + std::strerror(errno);
  return {};
}

std::string bind_privately(const std::filesystem::path& folder, const std::filesystem::path& at) {
  if (auto why = own_mount_namespace(); !why.empty()) return why;
  std::filesystem::create_directories(at);
  // Whatever `at` held before is hidden from this thread while the bind is in place.
  if (::mount(folder.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0)
    return std::string("no bind mount: ") + std::strerror(errno);
  return {};
}

}  // namespace testing_support
