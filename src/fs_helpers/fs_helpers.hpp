// Files and folders on disk as the records the rest of the program exchanges:
// `LibraryFile` for one image file, `DirContent` for one folder-listing entry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "utils/json.hpp"
#include "utils/os_error.hpp"
#include "utils/result.hpp"

namespace fs_helpers {

// One image file on disk. Every field is text; times are UTC in the form
// 2024-03-05T14:07:09.120Z.
struct LibraryFile {
  std::string original_file_name;
  std::string base_name;
  std::string extension;
  std::string file_created_time;
  std::string file_modified_time;
  std::string image_path;
  std::string source_image_path;
  std::string parent_path;

  bool operator==(const LibraryFile&) const = default;
};

Json to_json(const LibraryFile& f);
// Reads a record as `to_json` writes it (every key a string).
utils::Result<LibraryFile> library_file_from_json(const Json& j);

// One entry of a folder listing.
struct DirContent {
  std::string original_file_name;
  std::string path;
  bool is_directory = false;
  std::optional<int64_t> item_count;  // null in disk listings
};

Json to_json(const DirContent& d);
Json to_json(const std::vector<DirContent>& list);

// One path met by the walk.
struct DirEntry {
  std::filesystem::path path;
  bool follow_links = false;  // only the walk's root follows its link
  std::size_t depth = 0;      // 0 for the root
};

// The path as UTF-8 text; invalid bytes become U+FFFD.
std::string path_to_string(const std::filesystem::path& p);

// A file time as "%Y-%m-%dT%H:%M:%S%.3fZ" (UTC, fraction cut to milliseconds).
std::string format_utc_time(int64_t seconds, uint32_t nanoseconds);

// The operating system's error `err` (an errno value) as an error value.
using utils::os_error;

// Whether the entry is a folder, from its own metadata (the root follows its
// link). Unreadable metadata counts as no folder.
bool dir_entry_is_dir(const DirEntry& entry);

// Fills a `LibraryFile` from the entry. Fails only with the metadata error of
// the file (links followed) or when a name part is not valid UTF-8.
utils::Result<LibraryFile> dir_entry_to_library_file(const DirEntry& entry);
// The same from one look at the file's metadata, or none when the entry is
// no regular file (nor a link to one) or cannot be read.
std::optional<LibraryFile> regular_file_to_library_file(const DirEntry& entry);

// Depth-first walk from `path` (root first, then each folder before its
// contents, in the order the operating system lists them). Without
// subfolders only the root and its direct entries. Links below the root are
// never entered, and no folder is entered twice (by device and inode: a
// folder mounted again below itself is listed, not walked again); errors are
// dropped. Never fails. Entries whose paths are not UTF-8 (their names or a
// folder's above them) are left out, or, when `not_text` is given, go there
// in walk order, folders below them walked.
std::vector<DirEntry> get_dir_entries(const std::filesystem::path& path, bool include_subfolders,
                                      std::vector<DirEntry>* not_text = nullptr);

// The image files under `path` in walk order: regular files and links to
// them; everything unreadable is skipped.
utils::Result<std::vector<LibraryFile>> get_dir_image_files(const std::string& path, bool include_subfolders);

// One folder level for the page's folder trees: dot entries skipped, links
// never folders, `item_count` null. Fails with "Could not read dir contents: "
// and the error's debug text when the folder cannot be opened.
utils::Result<std::vector<DirContent>> get_dir_contents(const std::string& dir_path);
// The folders of that level (`get_dir_contents`, then only folders whose name
// does not begin with "."); the same failure.
utils::Result<std::vector<DirContent>> get_folders_in_path(const std::string& dir_path);

}  // namespace fs_helpers
