// The one table of the catalog's metadata columns: which table holds each,
// which exiv2 keys fill it when a file is added, and whether the page may
// edit it, receives it in the Exif/Iptc records, filters by it in the
// metadata browser, or finds text in it with the text filter. The column lists of the records, the metadata readers,
// the metadata editor and the filters are all taken from here.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace db {

enum class ColumnTable { Image, LibraryFile, Exif, Iptc, Tag };

// How a file's tag becomes the column's text.
enum class KeyForm {
  None,         // not read from files
  Interpreted,  // exiv2's human-readable rendering (EXIF)
  Plain,        // the tag's own text (IPTC)
};

struct MetadataColumn {
  ColumnTable table;
  std::string_view column;
  std::string_view key;       // exiv2 key; empty when not read from files
  std::string_view fallback;  // read when `key` is absent; may be empty
  KeyForm form;
  bool editable;            // update_metadata writes it
  bool returned;            // part of the Exif / Iptc record sent to the page
  bool filterable;          // a metadata-browser column ("table.column")
  bool searchable = false;  // searched by the text filter's groups
};

namespace columns_detail {
constexpr auto E = ColumnTable::Exif;
constexpr auto P = ColumnTable::Iptc;
constexpr auto I = ColumnTable::Image;
constexpr auto L = ColumnTable::LibraryFile;
constexpr auto T = ColumnTable::Tag;
constexpr auto X = KeyForm::Interpreted;
constexpr auto S = KeyForm::Plain;
constexpr auto N = KeyForm::None;
}  // namespace columns_detail

// Within one table the rows stand in the order of the table's record (and of
// its key reads). Many cameras write exposure time, f-number, exposure
// program and ISO only in the EXIF sub-directory, so those rows fall back to
// it. The IPTC title is the object name, not the by-line title.
inline constexpr MetadataColumn kMetadataColumns[] = {
    // table, column, key, fallback, form, editable, returned, filterable[, searchable]
    {columns_detail::I, "rating", "", "", columns_detail::N, true, false, true, true},
    {columns_detail::I, "flag", "", "", columns_detail::N, true, false, true, true},
    {columns_detail::I, "color_label", "", "", columns_detail::N, true, false, true, true},
    {columns_detail::L, "original_file_name", "", "", columns_detail::N, true, false, false, true},
    {columns_detail::T, "tag_name", "", "", columns_detail::N, false, false, true, true},

    {columns_detail::E, "camera_make", "Exif.Image.Make", "", columns_detail::X, true, true, true, true},
    {columns_detail::E, "camera_model", "Exif.Image.Model", "", columns_detail::X, true, true, false, true},
    {columns_detail::E, "exposure_time", "Exif.Image.ExposureTime", "Exif.Photo.ExposureTime", columns_detail::X, true,
     true, false},
    {columns_detail::E, "f_number", "Exif.Image.FNumber", "Exif.Photo.FNumber", columns_detail::X, true, true, false},
    {columns_detail::E, "exposure_program", "Exif.Image.ExposureProgram", "Exif.Photo.ExposureProgram",
     columns_detail::X, true, true, false},
    {columns_detail::E, "iso_speed", "Exif.Photo.ISOSpeed", "Exif.Photo.ISOSpeedRatings", columns_detail::X, true, true,
     true},
    {columns_detail::E, "exif_version", "Exif.Photo.ExifVersion", "", columns_detail::X, true, true, false},
    {columns_detail::E, "datetime_original", "Exif.Photo.DateTimeOriginal", "", columns_detail::X, true, true, false},
    // The capture date's parts, filled from the capture time, not from tags.
    {columns_detail::E, "date_day", "", "", columns_detail::N, true, false, true},
    {columns_detail::E, "date_month", "", "", columns_detail::N, true, false, true},
    {columns_detail::E, "date_year", "", "", columns_detail::N, true, false, true},
    {columns_detail::E, "offset_time_original", "Exif.Photo.OffsetTimeOriginal", "", columns_detail::X, true, true,
     false},
    {columns_detail::E, "shutter_speed", "Exif.Photo.ShutterSpeedValue", "", columns_detail::X, true, true, true},
    {columns_detail::E, "aperture_value", "Exif.Photo.ApertureValue", "", columns_detail::X, true, true, true},
    {columns_detail::E, "brightness_value", "Exif.Photo.BrightnessValue", "", columns_detail::X, true, true, false},
    {columns_detail::E, "metering_mode", "Exif.Photo.MeteringMode", "", columns_detail::X, true, true, false},
    {columns_detail::E, "flash", "Exif.Photo.Flash", "", columns_detail::X, true, true, true},
    {columns_detail::E, "exposure_mode", "Exif.Photo.ExposureMode", "", columns_detail::X, true, true, false},
    {columns_detail::E, "white_balance", "Exif.Photo.WhiteBalance", "", columns_detail::X, true, true, false},
    {columns_detail::E, "focal_length", "Exif.Photo.FocalLength", "", columns_detail::X, true, true, true},
    {columns_detail::E, "focal_length_in_35mm_film", "Exif.Photo.FocalLengthIn35mmFilm", "", columns_detail::X, true,
     true, false},
    {columns_detail::E, "sharpness", "Exif.Photo.Sharpness", "", columns_detail::X, true, true, false},
    {columns_detail::E, "lens_specification", "Exif.Photo.LensSpecification", "", columns_detail::X, true, true, true,
     true},
    {columns_detail::E, "lens_make", "Exif.Photo.LensMake", "", columns_detail::X, true, true, false, true},
    {columns_detail::E, "lens_model", "Exif.Photo.LensModel", "", columns_detail::X, true, true, false, true},
    {columns_detail::E, "body_serial_number", "Exif.Photo.BodySerialNumber", "", columns_detail::X, true, true, true},
    {columns_detail::E, "saturation", "Exif.Photo.Saturation", "", columns_detail::X, true, true, false},
    {columns_detail::E, "contrast", "Exif.Photo.Contrast", "", columns_detail::X, true, true, false},
    {columns_detail::E, "gps_latitude", "Exif.GPSInfo.GPSLatitude", "", columns_detail::X, true, true, false},
    {columns_detail::E, "gps_longitude", "Exif.GPSInfo.GPSLongitude", "", columns_detail::X, true, true, false},
    {columns_detail::E, "gps_altitude", "Exif.GPSInfo.GPSAltitude", "", columns_detail::X, true, true, false},
    {columns_detail::E, "gps_timestamp", "Exif.GPSInfo.GPSTimeStamp", "", columns_detail::X, true, true, false},
    {columns_detail::E, "gps_status", "Exif.GPSInfo.GPSStatus", "", columns_detail::X, true, true, false},
    {columns_detail::E, "artist", "Exif.Image.Artist", "", columns_detail::X, true, true, false, true},

    {columns_detail::P, "title", "Iptc.Application2.ObjectName", "", columns_detail::S, true, true, false, true},
    {columns_detail::P, "caption", "Iptc.Application2.Caption", "", columns_detail::S, true, true, false, true},
    {columns_detail::P, "copyright", "Iptc.Application2.Copyright", "", columns_detail::S, true, true, false, true},
    {columns_detail::P, "copyright_status", "", "", columns_detail::N, true, true, true, true},
    {columns_detail::P, "copyright_info_url", "", "", columns_detail::N, true, true, false, true},
    {columns_detail::P, "rights_usage_terms", "", "", columns_detail::N, true, true, false, true},
    {columns_detail::P, "city", "Iptc.Application2.City", "", columns_detail::S, true, true, true, true},
    {columns_detail::P, "province_state", "Iptc.Application2.ProvinceState", "", columns_detail::S, true, true, true,
     true},
    {columns_detail::P, "location_code", "Iptc.Application2.LocationCode", "", columns_detail::S, true, true, false},
    {columns_detail::P, "headline", "Iptc.Application2.Headline", "", columns_detail::S, true, true, false, true},
    {columns_detail::P, "subject", "Iptc.Application2.Subject", "", columns_detail::S, true, true, false, true},
    {columns_detail::P, "category", "Iptc.Application2.Category", "", columns_detail::S, true, true, false, true},
    {columns_detail::P, "writer", "Iptc.Application2.Writer", "", columns_detail::S, true, true, false, true},
    {columns_detail::P, "supp_category", "Iptc.Application2.SuppCategory", "", columns_detail::S, true, true, false},
    {columns_detail::P, "date_created", "Iptc.Application2.DateCreated", "", columns_detail::S, true, true, false},
    {columns_detail::P, "sub_location", "Iptc.Application2.SubLocation", "", columns_detail::S, true, true, false},
    {columns_detail::P, "special_instructions", "Iptc.Application2.SpecialInstructions", "", columns_detail::S, true,
     true, false},
    {columns_detail::P, "credit", "Iptc.Application2.Credit", "", columns_detail::S, true, true, false, true},
    {columns_detail::P, "source", "Iptc.Application2.Source", "", columns_detail::S, true, true, false, true},
    {columns_detail::P, "creator", "Iptc.Application2.Byline", "", columns_detail::S, true, true, true, true},
    {columns_detail::P, "byline_title", "Iptc.Application2.BylineTitle", "", columns_detail::S, true, true, false,
     true},
    {columns_detail::P, "country_iso_code", "Iptc.Application2.CountryCode", "", columns_detail::S, true, true, false},
    {columns_detail::P, "country_name", "Iptc.Application2.CountryName", "", columns_detail::S, true, true, true, true},
    // Written only by metadata editing; not part of the record.
    {columns_detail::P, "address", "", "", columns_detail::N, true, false, false},
    {columns_detail::P, "phone", "", "", columns_detail::N, true, false, false},
    {columns_detail::P, "email", "", "", columns_detail::N, true, false, false},
    {columns_detail::P, "website", "", "", columns_detail::N, true, false, false},
    {columns_detail::P, "job_title", "", "", columns_detail::N, true, false, false},
};

// The table's name in SQL.
constexpr std::string_view table_name(ColumnTable t) {
  switch (t) {
    case ColumnTable::Image: return "image";
    case ColumnTable::LibraryFile: return "library_file";
    case ColumnTable::Exif: return "exif";
    case ColumnTable::Iptc: return "iptc";
    case ColumnTable::Tag: return "tag";
  }
  return "";
}

// The returned columns of one table, in table order, as a fixed array.
template <ColumnTable Table>
constexpr std::size_t returned_count() {
  std::size_t n = 0;
  for (const auto& c : kMetadataColumns) n += (c.table == Table && c.returned) ? 1 : 0;
  return n;
}
template <ColumnTable Table>
constexpr std::array<std::string_view, returned_count<Table>()> returned_columns() {
  std::array<std::string_view, returned_count<Table>()> out{};
  std::size_t i = 0;
  for (const auto& c : kMetadataColumns)
    if (c.table == Table && c.returned) out[i++] = c.column;
  return out;
}

// The editable column of this name (exact, case-sensitive), or null.
const MetadataColumn* editable_column(std::string_view name);
// The column of `table` with this name, or null.
const MetadataColumn* find_column(ColumnTable table, std::string_view name);
// The metadata-browser column named "table.column", or null.
const MetadataColumn* filterable_column(std::string_view qualified_name);

}  // namespace db
