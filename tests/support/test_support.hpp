// Helpers shared by the tests: temporary folders and the sample photos.
#pragma once

#include <filesystem>
#include <string>

namespace testing_support {

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "korvel-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The files kept for the tests (tests/fixtures) and its camera samples;
// tests copy a file before changing it.
std::filesystem::path fixtures_dir();
std::filesystem::path photos_dir();
// The build folder (binaries, generated files).
std::filesystem::path binary_dir();
std::filesystem::path source_dir();

// Copies `from` (a file or a folder, recursively) into `to_dir` and makes the
// copies writable; returns the path of the copy.
std::filesystem::path copy_writable(const std::filesystem::path& from, const std::filesystem::path& to_dir);

// Writes bytes to a file, creating parent folders.
void write_file(const std::filesystem::path& p, const std::string& bytes);
std::string read_file(const std::filesystem::path& p);

// Mounts a tmpfs of `bytes` at `at`, or `folder` again at `at` (a bind
// mount), seen by this thread and the processes it starts only (a mount
// namespace of their own). Empty on success, else why it could not be made
// (the caller skips its test then).
std::string mount_private_tmpfs(const std::filesystem::path& at, size_t bytes);
std::string bind_privately(const std::filesystem::path& folder, const std::filesystem::path& at);

}  // namespace testing_support
