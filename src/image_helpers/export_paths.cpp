/*
 * Works out the target path of an exported image from its database record and the export settings.
 * check_export_folder judges the settings alone and should pass before any path is built, because
 * get_export_file_path joins folder, subfolder and custom name without checking them again. That
 * function picks the folder, builds the name by the chosen pattern and last puts in the extension
 * of the output format. export_output_paths runs it over a list of images, numbers them by
 * position and asks the disk whether each target exists. No state is kept between calls.
 */
#include "image_helpers/export_paths.hpp"

#include <sys/stat.h>

#include <cctype>
#include <optional>

#include <utf8proc.h>

#include "base/log.hpp"
#include "base/subfolder.hpp"
#include "utils/utf8.hpp"

namespace image_helpers {

namespace fs = std::filesystem;
using utils::Error;
using utils::Result;

namespace {

// A file name split at its last dot. A name whose only dot is its first
// character, and "..", have no extension; "a." has an empty one.
struct NameParts {
  std::string stem;
  std::optional<std::string> extension;
};

NameParts split_name(const std::string& name) {
  // Without this case the last dot would split ".." into the stem "." and an empty extension.
  if (name == "..") return {name, std::nullopt};
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

// The last component of a path, trailing separators ignored; none for a
// path without one (empty, "/", or ending in "..").
std::optional<std::string> last_component(const std::string& path) {
  // `end` moves left over what is to be ignored, and the path itself is not changed. "/a/b/./"
  // shrinks to "/a/b/.", then to "/a/b", and gives "b".
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  // A trailing "." component names the folder before it.
  while (end >= 2 && path[end - 1] == '.' && path[end - 2] == '/') {
    end -= 2;
    while (end > 0 && path[end - 1] == '/') --end;
  }
  // What is left of ".", "./" or "./." is a lone dot, which names no file.
  if (end == 1 && path[0] == '.') return std::nullopt;
  if (end == 0) return std::nullopt;
  const size_t slash = path.rfind('/', end - 1);
  std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1,
                                 end - (slash == std::string::npos ? 0 : slash + 1));
  if (name.empty() || name == "..") return std::nullopt;
  return name;
}

// Unicode case mapping of a UTF-8 text, code point by code point.
std::string change_case(const std::string& text, FileRenameExtensionCase text_case) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) return text;  // not reached: the text was checked
    cp = text_case == FileRenameExtensionCase::Lower ? utf8proc_tolower(cp) : utf8proc_toupper(cp);
    utf8proc_uint8_t buf[4];
    const utf8proc_ssize_t m = utf8proc_encode_char(cp, buf);
    // The mapped character may take another number of bytes than the source one, so input and
    // output advance separately, by n and m.
    out.append(reinterpret_cast<const char*>(buf), size_t(m));
    p += n;
    left -= n;
  }
  return out;
}

// Reads exactly `count` decimal digits, with no sign or blanks. On failure `value` may hold a
// partial number, so it counts only after a true result. No overflow check is made: the callers
// ask for four digits at most.
bool digits(const std::string& s, size_t at, size_t count, int& value) {
  if (at + count > s.size()) return false;
  value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

bool valid_date_time(int y, int mo, int d, int h, int mi, int s) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it serves as an index. Lower bounds for the time are not needed,
  // as digits() yields no negative number. Second 60 is let through for leap seconds.
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 60) return false;
  // 2000 and 2024 are leap years, 1900 is not; so 2024-02-29 passes and 2023-02-29 fails.
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  const int days = kDays[mo - 1] + (mo == 2 && leap ? 1 : 0);
  return d <= days;
}

// The capture date as "YYYYMMDD": from an EXIF date ("%Y:%m:%d %H:%M:%S")
// or from the creation-time form ("%Y-%m-%dT%H:%M:%S%.3fZ", UTC). The
// whole text must match.
std::optional<std::string> capture_date(const std::string& t) {
  int y, mo, d, h, mi, s;
  // Both forms have their fields at the same offsets and differ in the separators. The length is
  // tested before the call, so the direct indexing stays inside the text.
  auto fields = [&](char date_sep, char mid) {
    return digits(t, 0, 4, y) && t[4] == date_sep && digits(t, 5, 2, mo) && t[7] == date_sep && digits(t, 8, 2, d) &&
           t[10] == mid && digits(t, 11, 2, h) && t[13] == ':' && digits(t, 14, 2, mi) && t[16] == ':' &&
           digits(t, 17, 2, s);
  };
  bool ok = false;
  if (t.size() == 19) {
    ok = fields(':', ' ');
  } else if (t.size() == 24) {
    int ms;
    ok = fields('-', 'T') && t[19] == '.' && digits(t, 20, 3, ms) && t[23] == 'Z';
  }
  // `ok` comes first: the numbers are all set only when the whole pattern matched.
  if (!ok || !valid_date_time(y, mo, d, h, mi, s)) return std::nullopt;
  // The date is taken as written, with no time zone shift: "2024:01:15 10:20:30" gives "20240115".
  return t.substr(0, 4) + t.substr(5, 2) + t.substr(8, 2);
}

Error path_error(const db::Image& image, const std::string& cause) {
  return Error::text("Error getting the export path of " + utils::debug_quoted(image.image_path) + ": " + cause);
}

// The marker text in either of the two fields is enough; folder_path then is not a path and must
// not be used as one.
bool same_folder_as_original(const ExportLocation& location) {
  return location.export_to_option == kSameFolderAsOriginal || location.folder_path == kSameFolderAsOriginal;
}

// Replaces the last extension of the path's file name (or adds one).
fs::path with_extension(const fs::path& path, const std::string& ext) {
  const std::string name = path.filename().string();
  const NameParts parts = split_name(name);
  return path.parent_path() / (parts.stem + "." + ext);
}

}  // namespace

Json to_json(const ExportOutputPath& p) { return Json{{"id", p.id}, {"path", p.path}, {"exists", p.exists}}; }

// Original gives an empty text, which with_extension would turn into a name ending in a dot, so
// get_export_file_path does not ask for it.
std::string format_extension(ExportImageFormat format, FileRenameExtensionCase text_case) {
  const char* lower = "";
  switch (format) {
    case ExportImageFormat::Jpeg: lower = "jpeg"; break;
    case ExportImageFormat::JpegXl: lower = "jxl"; break;
    case ExportImageFormat::Avif: lower = "avif"; break;
    case ExportImageFormat::Psd: lower = "psd"; break;
    case ExportImageFormat::Tiff: lower = "tiff"; break;
    case ExportImageFormat::Png: lower = "png"; break;
    case ExportImageFormat::Dng: lower = "dng"; break;
    case ExportImageFormat::WebP: lower = "webp"; break;
    case ExportImageFormat::Heic: lower = "heic"; break;
    case ExportImageFormat::Heif: lower = "heif"; break;
    case ExportImageFormat::Original: return "";
  }
  std::string ext = lower;
  if (text_case == FileRenameExtensionCase::Upper)
    for (char& c : ext) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return ext;
}

// `k` counts from 1: start 5 and k 3 give 7. The sum has 64 bits, so a start near the 32-bit limit
// does not wrap.
uint64_t sequence_number(const ExportSettings& settings, uint64_t k) {
  const uint64_t start = settings.file_renaming.start_number.value_or(1);
  return start + k - 1;
}

utils::Status check_export_folder(const ExportSettings& settings) {
  const ExportLocation& location = settings.export_location;
  if (!same_folder_as_original(location) && (location.folder_path.empty() || location.folder_path.front() != '/')) {
    return Error::text("the destination folder " + utils::debug_quoted(location.folder_path) +
                       " is not an absolute path");
  }
  // A custom name, when one is used, names a file in the folder: it may not
  // lead into another folder.
  const FileRenaming& renaming = settings.file_renaming;
  // The custom name is judged only when renaming is on and the pattern uses it; a leftover text in
  // an unused field does not block an export.
  const bool custom = renaming.rename_to == FileRenameToOption::CustomName ||
                      renaming.rename_to == FileRenameToOption::CustomNameSequence;
  if (renaming.enable_renaming && custom) {
    const std::string& name = renaming.custom_name;
    // Two dots are refused anywhere in the name, so "a..b" fails as well.
    if (name.find('/') != std::string::npos || name.find("..") != std::string::npos ||
        name.find('\0') != std::string::npos) {
      return Error::text(kNameOutside);
    }
    // An empty or blank name leaves only the extension (".jpeg", "-1.jpeg",
    // "   .jpeg"): hidden files, or names that say nothing.
    if (name.find_first_not_of(" \t\n\v\f\r") == std::string::npos) return Error::text(kNameBlank);
  }
  // The file system ends a name at a NUL character: "/out\0/x" names "/out".
  if (location.folder_path.find('\0') != std::string::npos)
    return Error::text("the destination folder " + utils::debug_quoted(location.folder_path) +
                       " holds a NUL character");
  if (auto reason = base::check_subfolder(location.subfolder)) return Error::text(*reason);
  return utils::ok_status();
}

Result<fs::path> get_export_file_path(const db::Image& image, const ExportSettings& settings, uint64_t sequence) {
  const ExportLocation& location = settings.export_location;
  const FileRenaming& renaming = settings.file_renaming;

  fs::path folder;
  if (same_folder_as_original(location)) {
    // The stored parent folder goes first; the image path stands in when it is empty.
    folder = image.parent_path.empty() ? fs::path(image.image_path).parent_path() : fs::path(image.parent_path);
  } else {
    folder = location.folder_path;
  }
  // Joining an empty path would add a trailing slash. Joining an absolute one would replace
  // `folder` altogether, so the subfolder has to have passed check_export_folder.
  if (!location.subfolder.empty()) folder /= location.subfolder;

  const auto file_name = last_component(image.image_path);
  if (!file_name) return path_error(image, "the image path has no file name");
  if (!utils::is_valid_utf8(*file_name)) return path_error(image, "the file name is not valid UTF-8");

  std::string name = *file_name;
  if (renaming.enable_renaming) {
    const NameParts parts = split_name(*file_name);
    // Needed even when an output format will replace the extension afterwards.
    if (!parts.extension) return path_error(image, "the file name has no extension");
    const std::string ext = change_case(*parts.extension, renaming.file_extensions_case);
    const std::string n = std::to_string(sequence);
    // For "IMG.1.CR2" in lower case with number 7, filename_sequence gives "IMG.1-7.cr2"; a JPEG
    // export then turns that into "IMG.1-7.jpeg".
    switch (renaming.rename_to) {
      case FileRenameToOption::OriginalName: name = parts.stem + "." + ext; break;
      case FileRenameToOption::FilenameSequence: name = parts.stem + "-" + n + "." + ext; break;
      case FileRenameToOption::DateFilename: {
        const auto date = capture_date(image.capture_time);
        if (!date)
          return path_error(image, "the capture time " + utils::debug_quoted(image.capture_time) + " is not a date");
        name = *date + "-" + parts.stem + "." + ext;
        break;
      }
      case FileRenameToOption::CustomName: name = renaming.custom_name + "." + ext; break;
      case FileRenameToOption::CustomNameSequence: name = renaming.custom_name + "-" + n + "." + ext; break;
    }
  }

  fs::path path = folder / name;
  // The case setting applies to a format's extension even when renaming is off. For Original
  // without renaming, the name stays exactly as it was.
  if (settings.file_settings.image_format != ExportImageFormat::Original) {
    path = with_extension(path, format_extension(settings.file_settings.image_format, renaming.file_extensions_case));
  }
  return path;
}

std::vector<ExportOutputPath> export_output_paths(const std::vector<db::Image>& images,
                                                  const ExportSettings& settings) {
  std::vector<ExportOutputPath> out;
  out.reserve(images.size());
  // An image that is left out still uses up its number: if the second of three fails, the others
  // keep 1 and 3. The result can be shorter than `images`, so match entries by id, not by index.
  for (size_t k = 1; k <= images.size(); ++k) {
    const db::Image& image = images[k - 1];
    auto path = get_export_file_path(image, settings, sequence_number(settings, k));
    if (!path) {
      logging::warn("Korvel::image_helpers", path.error().display);
      continue;
    }
    struct stat st;
    // Any failure of stat counts as "not there", and a folder of that name counts as existing. The
    // test uses the real bytes of the path, before lossy_utf8 may change them for display.
    const bool exists = ::stat(path->c_str(), &st) == 0;
    out.push_back(ExportOutputPath{static_cast<uint32_t>(image.id), utils::lossy_utf8(path->string()), exists});
  }
  return out;
}

}  // namespace image_helpers
