#include "fs_helpers/settle.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "base/log.hpp"
#include "utils/os_error.hpp"
#include "utils/result.hpp"

namespace fs_helpers {

namespace {

std::string quoted(const std::string& path) { return utils::debug_quoted(path); }

// Whether the folder that would hold `path` is there; when it is not, why.
Look look_at_parent(const std::string& path) {
  const std::string parent = std::filesystem::path(path).parent_path().string();
  struct stat st {};
  if (::stat(parent.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) return {Presence::Unknown, "the folder " + quoted(parent) + " is not there"};
    return {Presence::Unknown,
            "the folder " + quoted(parent) + " cannot be looked at: " + utils::os_error(err).display};
  }
  if (!S_ISDIR(st.st_mode)) return {Presence::Unknown, quoted(parent) + " is not a folder"};
  return {Presence::Gone, {}};
}

}  // namespace

Look look_at_file(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return {Presence::Present, {}};
  const int err = errno;
  // A plain "no such file" tells that the file is gone only when its
  // folder is there: an unmounted drive or a card taken out says the same
  // of every path on it.
  if (err == ENOENT) return look_at_parent(path);
  return {Presence::Unknown, quoted(path) + " cannot be looked at: " + utils::os_error(err).display};
}

Look look_at_folder(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) {
      // Gone from a folder that is there, or on a drive that is not:
      // either way, why says that it is not there.
      return {look_at_parent(path).presence, "the folder " + quoted(path) + " is not there"};
    }
    return {Presence::Unknown, "the folder " + quoted(path) + " cannot be looked at: " + utils::os_error(err).display};
  }
  if (!S_ISDIR(st.st_mode)) return {Presence::Unknown, quoted(path) + " is not a folder"};
  DIR* dir = ::opendir(path.c_str());
  if (!dir)
    return {Presence::Unknown, "the folder " + quoted(path) + " cannot be read: " + utils::os_error(errno).display};
  ::closedir(dir);
  return {Presence::Present, {}};
}

void Waiting::add(const std::string& item, const std::string& why) { items_.emplace_back(item, why); }

void Waiting::log_waiting(const char* target) const {
  if (items_.empty()) return;
  constexpr size_t kNamed = 3;
  std::string text = record_ + " is kept until what it names can be looked at: " + std::to_string(items_.size()) +
                     (items_.size() == 1 ? " item waits: " : " items wait: ");
  for (size_t i = 0; i < items_.size() && i < kNamed; ++i) {
    if (i) text += "; ";
    text += quoted(items_[i].first) + " (" + items_[i].second + ")";
  }
  if (items_.size() > kNamed) text += "; and " + std::to_string(items_.size() - kNamed) + " more";
  logging::warn(target, text);
}

}  // namespace fs_helpers
