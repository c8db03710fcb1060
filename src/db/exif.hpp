// Reading the EXIF and IPTC tags of an image file into (column, value)
// pairs named after the catalog's exif and iptc columns. Nothing here
// touches the database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fs_helpers/fs_helpers.hpp"
#include "utils/result.hpp"

namespace db {

// One (column, value) pair; the column is always one of the fixed names of
// the tables below or a date column, never outside input.
struct MetadataPair {
  std::string column;
  std::string value;
  bool operator==(const MetadataPair&) const = default;
};
using MetadataPairs = std::vector<MetadataPair>;

// Initialises gexiv2 once per process; every reader calls it, so calling it
// early (before worker threads start) is enough and harmless to repeat.
void init_metadata_reader();

// The EXIF columns with their tag keys, in table order. A row may name a
// second key that is read when the first is absent.
struct ExifKey {
  const char* column;
  const char* key;
  const char* fallback_key;  // may be null
};
const std::vector<ExifKey>& exif_key_table();
const std::vector<std::pair<const char*, const char*>>& iptc_key_table();

// EXIF values (interpreted form) of the file. Fails with
// "Error getting meta data" when the file cannot be opened.
utils::Result<MetadataPairs> get_exif_from_path(const std::string& path);
// IPTC values (plain form). Fails with "Error getting iptc data".
utils::Result<MetadataPairs> get_iptc_from_path(const std::string& path);

// Appends date_day, date_month, date_year (and datetime_original when the
// list has none) from the capture date, or from the file's creation time.
// Never fails: a date that does not parse adds no date parts.
void add_datetime_data_to_exif(MetadataPairs& pairs, const fs_helpers::LibraryFile& file);

// An image's width and height in pixels; 0 where unknown.
struct PixelSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool known() const { return width > 0 && height > 0; }
  bool operator==(const PixelSize&) const = default;
};

// The size at which an ISO base media file (HEIF, HEIC, AVIF) is shown,
// which its own boxes turn and crop, or none where it cannot be read so.
// The catalog does not parse those boxes: the caller that knows how hands
// its reader in. Without one, such a file has the size its header gives.
using BmffSizeReader = std::optional<PixelSize> (*)(const std::string& path);

// Everything the catalog takes from one file, read with one parse of it.
// `exif` and `iptc` are none when the file cannot be opened; the capture
// time and rating are none when absent (see the readers below).
struct FileMetadata {
  std::optional<std::string> capture_time;
  std::optional<std::string> rating;
  std::optional<MetadataPairs> exif;
  std::optional<MetadataPairs> iptc;
  PixelSize pixel_size;
};
FileMetadata read_file_metadata(const std::string& path, BmffSizeReader bmff_size = nullptr);

// The pixel size of an image file, read from its header (or, where the
// header tells none, from its EXIF pixel dimensions) without decoding it,
// an ISO base media file's by `bmff_size` first; 0 x 0 when none tells it
// or the file cannot be read.
PixelSize read_pixel_size(const std::string& path, BmffSizeReader bmff_size = nullptr);

// Appends datetime_original (the file's creation time) when the list has
// none, then date_day, date_month, date_year of `capture_time` (the text
// stored as the image's capture time, in EXIF or RFC 3339 form).
void add_datetime_data_to_exif(MetadataPairs& pairs, const fs_helpers::LibraryFile& file,
                               const std::string& capture_time);
// The image row's capture time: the tag's date, else the file's creation time.
std::string capture_time_of(const FileMetadata& meta, const fs_helpers::LibraryFile& file);
// The image row's rating: the rating tag as a number, else 0.
uint32_t rating_of(const FileMetadata& meta);

// The image's capture time: "Exif.Photo.DateTimeOriginal" when it holds a
// valid date, else "Exif.Image.DateTime" likewise. Fails with
// "No capture time found".
utils::Result<std::string> get_created_time_from_meta(const std::string& path);
// The plain text of "Exif.Image.Rating".
utils::Result<std::string> get_rating_from_meta(const std::string& path);

// "2023:07:04 18:30:05" -> {2023, 7, 4}; strict, validates the calendar date.
struct DateParts {
  int year;
  unsigned month;
  unsigned day;
};
std::optional<DateParts> parse_exif_datetime(const std::string& text);
// RFC 3339 text ("2024-03-05T14:07:09.120Z", "...+02:00") -> the date in
// the written offset.
std::optional<DateParts> parse_rfc3339_date(const std::string& text);
// An unsigned 32-bit decimal with an optional leading "+"; nothing else.
std::optional<uint32_t> parse_rating_tag(const std::string& text);

}  // namespace db
