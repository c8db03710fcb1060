#include "db/exif.hpp"
#include "db/columns.hpp"
#include "utils/utf8.hpp"

#include <gexiv2/gexiv2.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

namespace db {

void init_metadata_reader() {
  static std::once_flag once;
  std::call_once(once, [] {
    gexiv2_initialize();
    // exiv2 reports damaged maker notes and the like through its log; the
    // readers treat such tags as absent and say nothing.
    gexiv2_log_set_level(GEXIV2_LOG_LEVEL_MUTE);
  });
}

const std::vector<ExifKey>& exif_key_table() {
  static const std::vector<ExifKey> table = [] {
    std::vector<ExifKey> out;
    for (const MetadataColumn& c : kMetadataColumns) {
      if (c.table != ColumnTable::Exif || c.key.empty()) continue;
      out.push_back({c.column.data(), c.key.data(), c.fallback.empty() ? nullptr : c.fallback.data()});
    }
    return out;
  }();
  return table;
}

const std::vector<std::pair<const char*, const char*>>& iptc_key_table() {
  static const std::vector<std::pair<const char*, const char*>> table = [] {
    std::vector<std::pair<const char*, const char*>> out;
    for (const MetadataColumn& c : kMetadataColumns)
      if (c.table == ColumnTable::Iptc && !c.key.empty()) out.emplace_back(c.column.data(), c.key.data());
    return out;
  }();
  return table;
}

namespace {

// An opened gexiv2 metadata object, freed on every path.
class Meta {
 public:
  explicit Meta(const std::string& path) {
    init_metadata_reader();
    // A path with an embedded NUL cannot name a file.
    if (path.find('\0') != std::string::npos) return;
    // Only regular files (or links to them) are read: a FIFO or a device
    // named like an image would block or never end.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    meta_ = gexiv2_metadata_new();
    if (!meta_) return;
    GError* err = nullptr;
    if (!gexiv2_metadata_open_path(meta_, path.c_str(), &err)) {
      if (err) g_error_free(err);
      g_object_unref(meta_);
      meta_ = nullptr;
    }
  }
  ~Meta() {
    if (meta_) g_object_unref(meta_);
  }
  Meta(const Meta&) = delete;
  Meta& operator=(const Meta&) = delete;
  bool ok() const { return meta_ != nullptr; }

  bool has(const char* key) const {
    GError* err = nullptr;
    gboolean r = gexiv2_metadata_try_has_tag(meta_, key, &err);
    if (err) { g_error_free(err); return false; }
    return r;
  }
  std::optional<std::string> get(const char* key, bool interpreted) const {
    GError* err = nullptr;
    gchar* s = interpreted ? gexiv2_metadata_try_get_tag_interpreted_string(meta_, key, &err)
                           : gexiv2_metadata_try_get_tag_string(meta_, key, &err);
    if (err) g_error_free(err);
    if (!s) return std::nullopt;
    std::string out(s);
    g_free(s);
    if (!utils::is_valid_utf8(out)) return std::nullopt;
    return out;
  }

 private:
  GExiv2Metadata* meta_ = nullptr;
};

bool all_digits(const std::string& s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return false;
  for (std::size_t i = pos; i < pos + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}
int num(const std::string& s, std::size_t pos, std::size_t n) { return std::atoi(s.substr(pos, n).c_str()); }

bool valid_date(int y, int m, int d) {
  if (m < 1 || m > 12 || d < 1) return false;
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int dim = days[m - 1];
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) dim = 29;
  return d <= dim;
}
bool valid_time(int h, int mi, int s) { return h <= 23 && mi <= 59 && s <= 60; }

void append_date_parts(MetadataPairs& pairs, const DateParts& d) {
  pairs.push_back({"date_day", std::to_string(d.day)});
  pairs.push_back({"date_month", std::to_string(d.month)});
  pairs.push_back({"date_year", std::to_string(d.year)});
}

}  // namespace

std::optional<DateParts> parse_exif_datetime(const std::string& t) {
  // YYYY:MM:DD HH:MM:SS, the whole text.
  if (t.size() != 19 || t[4] != ':' || t[7] != ':' || t[10] != ' ' || t[13] != ':' || t[16] != ':') return std::nullopt;
  for (auto [p, n] : {std::pair{0, 4}, {5, 2}, {8, 2}, {11, 2}, {14, 2}, {17, 2}})
    if (!all_digits(t, p, n)) return std::nullopt;
  int y = num(t, 0, 4), m = num(t, 5, 2), d = num(t, 8, 2);
  if (!valid_date(y, m, d) || !valid_time(num(t, 11, 2), num(t, 14, 2), num(t, 17, 2))) return std::nullopt;
  return DateParts{y, static_cast<unsigned>(m), static_cast<unsigned>(d)};
}

std::optional<DateParts> parse_rfc3339_date(const std::string& t) {
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || t[13] != ':' ||
      t[16] != ':')
    return std::nullopt;
  for (auto [p, n] : {std::pair{0, 4}, {5, 2}, {8, 2}, {11, 2}, {14, 2}, {17, 2}})
    if (!all_digits(t, p, n)) return std::nullopt;
  std::size_t i = 19;
  if (i < t.size() && t[i] == '.') {
    ++i;
    std::size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == start) return std::nullopt;
  }
  std::string zone = t.substr(i);
  bool zone_ok = zone == "Z" || zone == "z" ||
                 (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && all_digits(zone, 1, 2) && zone[3] == ':' &&
                  all_digits(zone, 4, 2) && num(zone, 1, 2) <= 23 && num(zone, 4, 2) <= 59);
  if (!zone_ok) return std::nullopt;
  int y = num(t, 0, 4), m = num(t, 5, 2), d = num(t, 8, 2);
  if (!valid_date(y, m, d) || !valid_time(num(t, 11, 2), num(t, 14, 2), num(t, 17, 2))) return std::nullopt;
  return DateParts{y, static_cast<unsigned>(m), static_cast<unsigned>(d)};
}

std::optional<uint32_t> parse_rating_tag(const std::string& text) {
  std::size_t i = (!text.empty() && text[0] == '+') ? 1 : 0;
  if (i >= text.size()) return std::nullopt;
  uint64_t v = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

namespace {

MetadataPairs read_exif(const Meta& meta) {
  MetadataPairs out;
  for (const ExifKey& row : exif_key_table()) {
    auto v = meta.get(row.key, true);
    if (!v && row.fallback_key) v = meta.get(row.fallback_key, true);
    if (v) out.push_back({row.column, std::move(*v)});
  }
  return out;
}

MetadataPairs read_iptc(const Meta& meta) {
  MetadataPairs out;
  for (const auto& [column, key] : iptc_key_table()) {
    if (auto v = meta.get(key, false)) out.push_back({column, std::move(*v)});
  }
  return out;
}

std::optional<std::string> read_capture_time(const Meta& meta) {
  // "Exif.Image.DateTime" is when the file was last changed; the moment of
  // capture is DateTimeOriginal.
  for (const char* key : {"Exif.Photo.DateTimeOriginal", "Exif.Image.DateTime"}) {
    if (!meta.has(key)) continue;
    // All-zero placeholders and other texts that are no date are skipped.
    auto v = meta.get(key, false);
    if (v && parse_exif_datetime(*v)) return v;
  }
  return std::nullopt;
}

std::optional<std::string> read_rating(const Meta& meta) {
  const char* key = "Exif.Image.Rating";
  if (!meta.has(key)) return std::nullopt;
  return meta.get(key, false);
}

}  // namespace

utils::Result<MetadataPairs> get_exif_from_path(const std::string& path) {
  Meta meta(path);
  if (!meta.ok()) return utils::Error::text("Error getting meta data");
  return read_exif(meta);
}

utils::Result<MetadataPairs> get_iptc_from_path(const std::string& path) {
  Meta meta(path);
  if (!meta.ok()) return utils::Error::text("Error getting iptc data");
  return read_iptc(meta);
}

FileMetadata read_file_metadata(const std::string& path) {
  FileMetadata out;
  Meta meta(path);
  if (!meta.ok()) return out;
  out.capture_time = read_capture_time(meta);
  out.rating = read_rating(meta);
  out.exif = read_exif(meta);
  out.iptc = read_iptc(meta);
  return out;
}

void add_datetime_data_to_exif(MetadataPairs& pairs, const fs_helpers::LibraryFile& file) {
  for (const MetadataPair& p : pairs) {
    if (p.column != "datetime_original") continue;
    // Cameras write placeholders such as "0000:00:00 00:00:00"; the date
    // parts then come from the file's creation time.
    if (auto d = parse_exif_datetime(p.value)) {
      append_date_parts(pairs, *d);
    } else if (auto c = parse_rfc3339_date(file.file_created_time)) {
      append_date_parts(pairs, *c);
    }
    return;
  }
  pairs.push_back({"datetime_original", file.file_created_time});
  if (auto c = parse_rfc3339_date(file.file_created_time)) append_date_parts(pairs, *c);
}

void add_datetime_data_to_exif(MetadataPairs& pairs, const fs_helpers::LibraryFile& file,
                               const std::string& capture_time) {
  bool has_original = std::any_of(pairs.begin(), pairs.end(),
                                  [](const MetadataPair& p) { return p.column == "datetime_original"; });
  if (!has_original) pairs.push_back({"datetime_original", file.file_created_time});
  // The date parts are those of the capture time, in either of its forms, so
  // the column browser files the image under the date the grid shows.
  std::optional<DateParts> d = parse_exif_datetime(capture_time);
  if (!d) d = parse_rfc3339_date(capture_time);
  if (!d) d = parse_rfc3339_date(file.file_created_time);
  if (d) append_date_parts(pairs, *d);
}

std::string capture_time_of(const FileMetadata& meta, const fs_helpers::LibraryFile& file) {
  return meta.capture_time ? *meta.capture_time : file.file_created_time;
}

uint32_t rating_of(const FileMetadata& meta) {
  if (!meta.rating) return 0;
  return parse_rating_tag(*meta.rating).value_or(0);
}

utils::Result<std::string> get_created_time_from_meta(const std::string& path) {
  Meta meta(path);
  if (!meta.ok()) return utils::Error::text("No capture time found");
  if (auto v = read_capture_time(meta)) return std::move(*v);
  return utils::Error::text("No capture time found");
}

utils::Result<std::string> get_rating_from_meta(const std::string& path) {
  Meta meta(path);
  if (!meta.ok()) return utils::Error::text("Error getting rating");
  if (auto v = read_rating(meta)) return std::move(*v);
  return utils::Error::text("No rating found");
}

}  // namespace db
