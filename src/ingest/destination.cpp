#include "ingest/destination.hpp"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "ingest/file_ops.hpp"
#include "base/log.hpp"
#include "base/subfolder.hpp"

namespace fs = std::filesystem;

namespace {

constexpr const char* kLog = "Korvel::ingest";

// The components of a path as the comparison sees them: no empty trailing
// component, no "." after the first.
std::vector<std::string> components(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& part : fs::path(text)) {
    const std::string& s = part.native();
    if (s.empty()) continue;
    if (s == "." && !out.empty()) continue;
    out.push_back(s);
  }
  return out;
}

// The part of `path` below `base`, component by component; none when
// `base` is not a leading run of whole components of `path`.
std::optional<std::vector<std::string>> strip_prefix(const std::string& base, const std::string& path) {
  auto b = components(base);
  auto p = components(path);
  if (b.size() > p.size()) return std::nullopt;
  for (size_t i = 0; i < b.size(); ++i)
    if (b[i] != p[i]) return std::nullopt;
  return std::vector<std::string>(p.begin() + static_cast<std::ptrdiff_t>(b.size()), p.end());
}

// Checks that every % of a date pattern names a conversion the formatter
// knows: optional flag, width and E/O modifier, then the conversion.
bool valid_date_pattern(const std::string& pattern) {
  static const std::string conversions = "aAbBcCdDeFgGhHIjklmMnpPrRsStTuUVwWxXyYzZ+%";
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') continue;
    ++i;
    if (i < pattern.size() && std::strchr("_-0^#", pattern[i]) && pattern[i] != '\0') ++i;
    while (i < pattern.size() && pattern[i] >= '0' && pattern[i] <= '9') ++i;
    if (i < pattern.size() && (pattern[i] == 'E' || pattern[i] == 'O')) ++i;
    if (i >= pattern.size() || conversions.find(pattern[i]) == std::string::npos) return false;
  }
  return true;
}

locale_t c_locale() {
  static locale_t loc = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

// The birth time of the file (links followed), or its modification time
// where the file system keeps no birth time, in whole seconds since 1970.
utils::Result<int64_t> birth_seconds(const std::string& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return fs_helpers::os_error(errno);
  int64_t seconds = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : sx.stx_mtime.tv_sec;
  if (seconds < 0) return utils::Error::text("Could not get file creation time");
  return seconds;
}

}  // namespace

namespace ingest {

bool folder_contains(const std::string& folder, const std::string& path) {
  return strip_prefix(folder, path).has_value();
}

std::optional<std::string> base_folder_of(const std::vector<std::string>& selected_folders,
                                          const std::string& image_path) {
  for (const auto& folder : selected_folders)
    if (folder_contains(folder, image_path)) return folder;
  return std::nullopt;
}

utils::Result<std::string> format_utc_date(int64_t seconds, const std::string& pattern) {
  if (!valid_date_pattern(pattern)) return utils::Error::text("invalid date format " + utils::debug_quoted(pattern));
  time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  if (::gmtime_r(&t, &tm) == nullptr) return utils::Error::text("Could not get file creation time");
  if (pattern.empty()) return std::string();
  // strftime gives 0 both for "too small" and for an empty result.
  for (size_t size = 256; size <= (size_t{1} << 20); size *= 4) {
    std::string buf(size, '\0');
    size_t n = ::strftime_l(buf.data(), buf.size(), pattern.c_str(), &tm, c_locale());
    if (n > 0) {
      buf.resize(n);
      return buf;
    }
  }
  return std::string();
}

std::string format_duration(std::chrono::nanoseconds d) {
  long long ns = d.count() < 0 ? 0 : d.count();
  const char* unit = "ns";
  double value = static_cast<double>(ns);
  if (ns >= 1'000'000'000) {
    unit = "s";
    value /= 1e9;
  } else if (ns >= 1'000'000) {
    unit = "ms";
    value /= 1e6;
  } else if (ns >= 1'000) {
    unit = "µs";
    value /= 1e3;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f", value);
  std::string s = buf;
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s + unit;
}

void warn_source_kept(const std::string& from, const std::string& to, const std::string& why) {
  logging::warn(kLog, "Copied " + utils::debug_quoted(from) + " to " + utils::debug_quoted(to) +
                          " but could not remove the source: " + why);
}

utils::Result<fs_helpers::LibraryFile> copy_or_move_image(const IngestSettings& settings, const OrganizeBy& organize_by,
                                                          const Destination& destination,
                                                          const fs_helpers::LibraryFile& file) {
  auto placed = place_image(settings, organize_by, destination, file, false);
  if (!placed.ok()) return std::move(placed).error();
  return std::move(placed->record);
}

utils::Result<PlacedImage> place_image(const IngestSettings& settings, const OrganizeBy& organize_by,
                                       const Destination& destination, const fs_helpers::LibraryFile& file,
                                       bool leave_source) {
  auto base = base_folder_of(settings.selected_folder_paths, file.image_path);
  if (!base) return utils::Error::text("Image path not found in selected folder paths");
  const std::string subfolder = destination.subfolder.value_or("");
  auto target = fs_helpers::get_image_copy_path(*base, file.image_path, destination.path, subfolder, organize_by);
  if (!target.ok()) return utils::Error::text("Error getting destination image path");

  auto started = std::chrono::steady_clock::now();
  fs_helpers::LibraryFile out = file;
  out.image_path = *target;
  out.parent_path = fs_helpers::path_to_string(fs::path(*target).parent_path());

  auto folder = create_folders(out.parent_path);
  if (!folder.ok()) return utils::Error::text(folder.error().display);

  utils::Status brought = utils::ok_status();
  bool source_left = false, made_copy = false;
  SourceStamp stamp;
  const char* timing = nullptr;
  switch (settings.file_disposition.kind) {
    case FileDisposition::Kind::Copy:
      brought = copy_file_exclusive(file.image_path, out.image_path, false);
      timing = "Time to copy file: ";
      break;
    case FileDisposition::Kind::Move: {
      auto moved = move_file_no_replace(file.image_path, out.image_path, leave_source);
      if (!moved.ok()) {
        brought = std::move(moved).error();
      } else {
        source_left = moved->source_left;
        made_copy = moved->source_left;
        stamp = moved->source_stamp;
        if (!moved->source_kept.empty()) warn_source_kept(file.image_path, out.image_path, moved->source_kept);
      }
      timing = "Time to move file: ";
      break;
    }
    case FileDisposition::Kind::Add: return utils::Error::text("FileDisposition is not Copy or Move");
  }
  // Read before the bytes are compared: a source written to after it no
  // longer matches, and stays.
  if (!brought.ok()) stamp = stamp_source(file.image_path);
  if (!brought.ok() && holds_same_photo(file.image_path, out.image_path)) {
    // An ingest that was cut short (killed after placing the photo, before
    // its catalog row was written) left this very photo at the target: it
    // counts as placed, and its row is made. A move's source goes only once
    // the copy is on disk, and only when it is still there and the same.
    logging::info(kLog, "The file " + utils::debug_quoted(out.image_path) + " already holds the photo " +
                            utils::debug_quoted(file.image_path) + ": taken as placed by an earlier ingest");
    brought = utils::ok_status();
    source_left = false;
    if (settings.file_disposition.kind == FileDisposition::Kind::Move && !same_entry(file.image_path, out.image_path)) {
      if (leave_source) {
        source_left = true;
      } else {
        auto synced = make_durable({out.image_path});
        if (!synced.front().ok()) {
          warn_source_kept(file.image_path, out.image_path, synced.front().error().display);
        } else {
          auto removed = remove_moved_source(file.image_path, out.image_path, stamp);
          // Written to since: the earlier copy is not this photo any more.
          if (removed.changed) return utils::Error::text("Error moving file " + removed.why);
          if (!removed.removed) warn_source_kept(file.image_path, out.image_path, removed.why);
        }
      }
    }
  }
  if (!brought.ok()) {
    logging::warn(kLog, "Error moving file: " + brought.error().debug);
    return utils::Error::text("Error moving file " + brought.error().display);
  }
  logging::info(kLog, timing + format_duration(std::chrono::steady_clock::now() - started));
  return PlacedImage{std::move(out), source_left, stamp, made_copy};
}

}  // namespace ingest

namespace fs_helpers {

utils::Result<std::string> get_image_copy_path(const std::string& base_folder, const std::string& image_path,
                                               const std::string& destination_path, const std::string& subfolder,
                                               const ingest::OrganizeBy& organize_by) {
  auto relative = strip_prefix(base_folder, image_path);
  if (!relative) return utils::Error::text("prefix not found");
  if (auto why = base::check_subfolder(subfolder)) return utils::Error::text(*why);
  fs::path p = fs::path(destination_path) / subfolder;
  switch (organize_by.kind) {
    case ingest::OrganizeBy::Kind::OriginalFolder: {
      fs::path folder;
      for (size_t i = 0; i + 1 < relative->size(); ++i) folder /= (*relative)[i];
      p /= folder;
      break;
    }
    case ingest::OrganizeBy::Kind::OneFolder: break;
    case ingest::OrganizeBy::Kind::Date: {
      auto seconds = birth_seconds(image_path);
      if (!seconds.ok()) return std::move(seconds).error();
      auto formatted = ingest::format_utc_date(*seconds, organize_by.date_format);
      if (!formatted.ok()) return std::move(formatted).error();
      // The folders of the date stay below the destination, whatever the
      // pattern gives for this date.
      if (auto why = base::check_subfolder(*formatted)) return utils::Error::text(*why);
      p /= *formatted;
      break;
    }
  }
  fs::path name = fs::path(image_path).filename();
  if (name.empty() || name == "." || name == "..") return utils::Error::text("No file name");
  p /= name;
  return path_to_string(p);
}

}  // namespace fs_helpers
