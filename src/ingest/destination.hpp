// Where a copied or moved photo goes, and bringing it there.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fs_helpers/fs_helpers.hpp"
#include "ingest/file_ops.hpp"
#include "ingest/settings.hpp"
#include "utils/result.hpp"

namespace fs_helpers {

// The destination of `image_path` (which lies below `base_folder`):
// destination path, subfolder, then by the organisation the folder tree
// below the base folder, nothing, or the file's birth date (UTC) through
// the date pattern; then the file name. Pieces join as paths do: an empty
// piece adds a separator, a piece starting with "/" starts from the root.
utils::Result<std::string> get_image_copy_path(const std::string& base_folder, const std::string& image_path,
                                               const std::string& destination_path, const std::string& subfolder,
                                               const ingest::OrganizeBy& organize_by);

}  // namespace fs_helpers

namespace ingest {

// Whether `folder` holds `path` as whole path components (/a/b holds
// /a/b/x.jpg, not /a/bc/x.jpg).
bool folder_contains(const std::string& folder, const std::string& path);

// The first selected folder, in list order, that holds the file.
std::optional<std::string> base_folder_of(const std::vector<std::string>& selected_folders,
                                          const std::string& image_path);

// Formats a UTC time (seconds since 1970) through a strftime-style pattern
// in the C locale. An unknown or unfinished % specifier is an error.
utils::Result<std::string> format_utc_date(int64_t seconds, const std::string& pattern);

// An elapsed time as "1.52ms", "230µs", "3.1s".
std::string format_duration(std::chrono::nanoseconds d);

// Creates the destination folder and copies or moves the file there, never
// replacing a file. Gives the record the catalog holds for the new file:
// `image_path` and `parent_path` at the destination, `source_image_path`
// and the names and times of the source.
utils::Result<fs_helpers::LibraryFile> copy_or_move_image(const IngestSettings& settings, const OrganizeBy& organize_by,
                                                          const Destination& destination,
                                                          const fs_helpers::LibraryFile& file);

// copy_or_move_image as the engine uses it. With `leave_source`, a move
// that has to copy (another file system, a link) leaves the copy unflushed
// and the source in place (`source_left`), so that many copies can be
// flushed together; the source then goes by remove_moved_source once its
// copy is durable.
struct PlacedImage {
  fs_helpers::LibraryFile record;
  bool source_left = false;
  // With `source_left`: the source as it was when its copy began, and
  // whether this call made the copy (not one an earlier ingest left).
  SourceStamp source_stamp;
  bool made_copy = false;
};
utils::Result<PlacedImage> place_image(const IngestSettings& settings, const OrganizeBy& organize_by,
                                       const Destination& destination, const fs_helpers::LibraryFile& file,
                                       bool leave_source);

// Logs that the photo at `from` was copied to `to` but its source stays.
void warn_source_kept(const std::string& from, const std::string& to, const std::string& why);

}  // namespace ingest
