/*
 * Turns what the file system tells about a path into the records and JSON that the rest of the
 * program passes around. `get_dir_entries` lists the root and hands a folder to `walk_into`, which
 * calls itself for each level and shares one `Entered` set through the whole walk. The resulting
 * entries can then go one by one to `regular_file_to_library_file` or `dir_entry_to_library_file`.
 * Both make a single `statx` call and leave the filling of the record to `library_file_of`,
 * differing in whether a failure is reported or just gives no value.
 */
#include "fs_helpers/fs_helpers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <utility>

#include "utils/strict_json.hpp"
#include "utils/utf8.hpp"

namespace fs_helpers {

namespace fs = std::filesystem;

Json to_json(const LibraryFile& f) {
  return Json{{"original_file_name", f.original_file_name},
              {"base_name", f.base_name},
              {"extension", f.extension},
              {"file_created_time", f.file_created_time},
              {"file_modified_time", f.file_modified_time},
              {"image_path", f.image_path},
              {"source_image_path", f.source_image_path},
              {"parent_path", f.parent_path}};
}

// Each key is paired with the address of the member it fills, so one loop checks and copies them
// all. The first bad key in table order ends the read with an error that names it; a null counts
// as a wrong type, and unknown keys are ignored.
utils::Result<LibraryFile> library_file_from_json(const Json& j) {
  if (!j.is_object()) return utils::Error::text("invalid type: expected struct LibraryFile");
  LibraryFile f;
  std::pair<const char*, std::string*> fields[] = {{"original_file_name", &f.original_file_name},
                                                   {"base_name", &f.base_name},
                                                   {"extension", &f.extension},
                                                   {"file_created_time", &f.file_created_time},
                                                   {"file_modified_time", &f.file_modified_time},
                                                   {"image_path", &f.image_path},
                                                   {"source_image_path", &f.source_image_path},
                                                   {"parent_path", &f.parent_path}};
  for (auto& [key, out] : fields) {
    auto it = j.find(key);
    if (it == j.end()) return utils::Error::text(std::string("missing field `") + key + "`");
    if (!it->is_string())
      return utils::Error::text(std::string("invalid type for field `") + key + "`, expected a string");
    *out = it->get<std::string>();
  }
  return f;
}

Json to_json(const DirContent& d) {
  Json j = Json::object();
  j["original_file_name"] = d.original_file_name;
  j["path"] = d.path;
  j["is_directory"] = d.is_directory;
  // The key is written even without a count, so a reader finds null rather than a missing key.
  if (d.item_count) j["item_count"] = *d.item_count;
  else j["item_count"] = nullptr;
  return j;
}

Json to_json(const std::vector<DirContent>& list) {
  Json a = Json::array();
  for (const auto& d : list) a.push_back(to_json(d));
  return a;
}

std::string path_to_string(const fs::path& path) { return utils::lossy_utf8(path.native()); }

std::string format_utc_time(int64_t seconds, uint32_t nanoseconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  // `struct tm` counts years from 1900 and months from 0, hence the additions. The division cuts
  // and never rounds: 999999999 nanoseconds print as .999, so the fraction cannot spill into the
  // next second.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03uZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<unsigned>(nanoseconds / 1000000));
  return buf;
}

bool dir_entry_is_dir(const DirEntry& entry) {
  struct stat st {};
  int rc = entry.follow_links ? ::stat(entry.path.c_str(), &st) : ::lstat(entry.path.c_str(), &st);
  return rc == 0 && S_ISDIR(st.st_mode);
}

namespace {

utils::Result<LibraryFile> library_file_of(const DirEntry& entry, const struct statx& sx) {
  const fs::path& p = entry.path;
  LibraryFile f;
  f.original_file_name = p.filename().native();
  // Only the last dot separates: "a.tar.gz" gives the base name "a.tar" and the extension "gz",
  // while ".hidden" is all base name with an empty extension.
  f.base_name = p.stem().native();
  std::string ext = p.extension().native();
  f.extension = ext.empty() ? std::string() : ext.substr(1);
  f.image_path = p.native();
  f.parent_path = p.parent_path().native();
  // These three cover the other name fields too: the base name and extension are cut from the file
  // name at an ASCII dot, and the source path is a copy of the image path.
  for (const std::string* s : {&f.original_file_name, &f.image_path, &f.parent_path}) {
    if (!utils::is_valid_utf8(*s)) return utils::Error::text("path contains invalid UTF-8 characters");
  }
  f.source_image_path = f.image_path;
  f.file_modified_time = format_utc_time(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
  // Some file systems keep no birth time; the modification time stands in.
  if (sx.stx_mask & STATX_BTIME) f.file_created_time = format_utc_time(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
  else f.file_created_time = f.file_modified_time;
  return f;
}

}  // namespace

utils::Result<LibraryFile> dir_entry_to_library_file(const DirEntry& entry) {
  struct statx sx {};
  // Flags of 0 make `statx` follow links, so a link's record carries its own path but the times of
  // its target.
  if (::statx(AT_FDCWD, entry.path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return os_error(errno);
  return library_file_of(entry, sx);
}

std::optional<LibraryFile> regular_file_to_library_file(const DirEntry& entry) {
  struct statx sx {};
  if (::statx(AT_FDCWD, entry.path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return std::nullopt;
  // The type is believed only when the file system says it filled it in. The times come from this
  // same `statx` result, so type and times describe one file even if the path is replaced
  // meanwhile.
  if (!(sx.stx_mask & STATX_TYPE) || !S_ISREG(sx.stx_mode)) return std::nullopt;
  auto f = library_file_of(entry, sx);
  if (!f.ok()) return std::nullopt;
  return std::move(f).value();
}

namespace {

// The folders a walk has entered, by device and inode: a folder mounted
// again below itself, or a path that the file system reads as another
// (one cut short by a NUL character), would otherwise be walked without end.
using Entered = std::set<std::pair<dev_t, ino_t>>;

// `text` tells whether the path so far is UTF-8; entries below a name that
// is not go to `not_text` (when it is given) instead of `out`.
void walk_into(const fs::path& dir, std::size_t depth, std::size_t max_depth, bool text, std::vector<DirEntry>& out,
               std::vector<DirEntry>* not_text, Entered& entered) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  struct stat st {};
  // The identity is taken from the opened descriptor, not from the path, so it belongs to the very
  // folder about to be read. A folder met a second time stays in the list, since its parent added
  // it before descending.
  if (::fstat(::dirfd(d), &st) != 0 || !entered.emplace(st.st_dev, st.st_ino).second) {
    ::closedir(d);
    return;
  }
  while (true) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) break;
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // Once one name is not UTF-8, everything below it counts as not text, however clean the deeper
    // names are.
    const bool child_text = text && utils::is_valid_utf8(name);
    if (!child_text && !not_text) continue;
    DirEntry child{dir / name, false, depth};
    (child_text ? out : *not_text).push_back(child);
    // Entries read here have depth `depth`, so a limit of 1 lists the root's direct entries and
    // enters none of them.
    if (depth < max_depth) {
      bool is_dir;
      // A link reports its own type here and so is not entered. Some file systems report no type;
      // then `dir_entry_is_dir` asks `lstat`, because `child` does not follow links.
      if (e->d_type == DT_DIR) is_dir = true;
      else if (e->d_type == DT_UNKNOWN) is_dir = dir_entry_is_dir(child);
      else is_dir = false;
      if (is_dir) walk_into(child.path, depth + 1, max_depth, child_text, out, not_text, entered);
    }
  }
  ::closedir(d);
}

}  // namespace

std::vector<DirEntry> get_dir_entries(const fs::path& path, bool include_subfolders, std::vector<DirEntry>* not_text) {
  std::vector<DirEntry> out;
  DirEntry root{path, true, 0};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // A dangling root link is still yielded; a missing root yields nothing.
    if (::lstat(path.c_str(), &st) != 0) return out;
    out.push_back(root);
    return out;
  }
  // The root goes to `out` even when its own path is not UTF-8; only the entries below it are then
  // diverted or dropped.
  out.push_back(root);
  Entered entered;
  if (S_ISDIR(st.st_mode))
    walk_into(path, 1, include_subfolders ? SIZE_MAX : 1, utils::is_valid_utf8(path.native()), out, not_text, entered);
  return out;
}

}  // namespace fs_helpers
