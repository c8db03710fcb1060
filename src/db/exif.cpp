#include "db/exif.hpp"
#include "db/columns.hpp"
#include "utils/utf8.hpp"

#include <exiv2/exiv2.hpp>
#include <gexiv2/gexiv2.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <sstream>
#include <unordered_map>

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

// Reads the start of a JPEG file up to its first scan into `out`, leaving
// out every APP1 segment that holds the XMP packet, and ends the copy with
// the scan's header and an end marker. False (and nothing is taken from
// `out`) when the file is no JPEG or its header is not plainly formed.
bool jpeg_header_without_xmp(const std::string& path, std::string& out) {
  static const char kXmpId[] = "http://ns.adobe.com/xap/1.0/";  // with its NUL: 29 bytes
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string in;
  bool eof = false;
  // Makes the first `n` bytes of the file available in `in`.
  auto have = [&](std::size_t n) {
    while (in.size() < n && !eof) {
      std::size_t old = in.size();
      std::size_t want = std::max<std::size_t>(n - old, 64 * 1024);
      in.resize(old + want);
      ssize_t got = ::read(fd, in.data() + old, want);
      if (got <= 0) {
        in.resize(old);
        if (got < 0 && errno == EINTR) continue;
        eof = true;
      } else {
        in.resize(old + static_cast<std::size_t>(got));
      }
    }
    return in.size() >= n;
  };
  bool ok = false;
  std::string copy;
  if (have(2) && static_cast<unsigned char>(in[0]) == 0xFF && static_cast<unsigned char>(in[1]) == 0xD8) {
    copy.assign(in, 0, 2);
    std::size_t pos = 2;
    for (;;) {
      if (!have(pos + 4)) break;
      auto b = [&](std::size_t i) { return static_cast<unsigned char>(in[i]); };
      if (b(pos) != 0xFF) break;
      unsigned marker = b(pos + 1);
      // Only segments with a length come before the first scan here;
      // fill bytes, restart markers and the like read the file itself.
      if (marker == 0xFF || marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD9)) break;
      std::size_t length = (std::size_t{b(pos + 2)} << 8) | b(pos + 3);
      if (length < 2 || !have(pos + 2 + length)) break;
      if (marker == 0xDA) {  // the first scan: its header, then the end
        copy.append(in, pos, 2 + length);
        copy.append("\xFF\xD9", 2);
        ok = true;
        break;
      }
      bool xmp = marker == 0xE1 && length - 2 >= sizeof kXmpId &&
                 std::memcmp(in.data() + pos + 4, kXmpId, sizeof kXmpId) == 0;
      if (!xmp) copy.append(in, pos, 2 + length);
      pos += 2 + length;
    }
  }
  ::close(fd);
  if (ok) out = std::move(copy);
  return ok;
}

// The metadata of one file, read with libexiv2 directly. gexiv2 is a thin
// layer over the same library, but its open also builds a preview manager
// (listing every embedded preview) and each of its tag look-ups walks the
// whole tag list; together they were most of the cost of adding a file.
// The values below are those gexiv2 gives: the same library calls, the same
// first-match rules, the same texts.
class Meta {
 public:
  explicit Meta(const std::string& path) {
    init_metadata_reader();
    // A path with an embedded NUL cannot name a file.
    if (path.find('\0') != std::string::npos) return;
    path_ = path;
    // Only regular files (or links to them) are read: a FIFO or a device
    // named like an image would block or never end.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    try {
      image_ = open_image(path);
      if (!image_.get() || !image_->good()) {
        image_.reset();
        return;
      }
      image_->readMetadata();
    } catch (...) {
      image_.reset();
      return;
    }
    index();
  }
  Meta(const Meta&) = delete;
  Meta& operator=(const Meta&) = delete;
  bool ok() const { return image_.get() != nullptr; }

  // The size the image is shown at. The file's header gives the coded
  // frame (as libexiv2 reads it with the metadata), else its EXIF pixel
  // dimensions tell it; an EXIF orientation of 5 to 8 turns the picture by
  // a quarter, so that its width is the coded height. HEIF files turn by
  // their own boxes, which `bmff_size` reads where given. A size only one
  // side of which is known is no size.
  PixelSize pixel_size(BmffSizeReader bmff_size) const {
    PixelSize size;
    try {
      if (bmff_size && image_->imageType() == Exiv2::ImageType::bmff) {
        if (auto shown = bmff_size(path_)) return *shown;
      }
      size = {clamp_u32(image_->pixelWidth()), clamp_u32(image_->pixelHeight())};
      if (!size.known())
        size = {exif_dimension("Exif.Photo.PixelXDimension"), exif_dimension("Exif.Photo.PixelYDimension")};
      const uint32_t orientation = exif_dimension("Exif.Image.Orientation");
      if (size.known() && orientation >= 5 && orientation <= 8) std::swap(size.width, size.height);
    } catch (...) {
      size = {};
    }
    return size.known() ? size : PixelSize{};
  }

  // The tag with a value (gexiv2's has-tag).
  bool has(const char* key) const {
    auto it = exif_first_.find(key);
    if (it == exif_first_.end()) return false;
    for (std::size_t i = it->second; i < exif_keys_.size(); ++i)
      if (exif_count_[i] > 0 && exif_keys_[i] == key) return true;
    return false;
  }
  // The tag's text: interpreted (the printed form) or plain. Exif: the first
  // entry of the key, or the first entry after it that holds a value; Iptc:
  // see iptc_text.
  std::optional<std::string> get(const char* key, bool interpreted) const {
    try {
      std::optional<std::string> v;
      if (std::strncmp(key, "Exif.", 5) == 0) v = exif_text(key, interpreted);
      else if (std::strncmp(key, "Iptc.", 5) == 0) v = iptc_text(key);
      if (!v) return std::nullopt;
      // The text ends at its first NUL, as a C string would.
      v->resize(std::strlen(v->c_str()));
      if (!utils::is_valid_utf8(*v)) return std::nullopt;
      return v;
    } catch (...) {
      return std::nullopt;
    }
  }

 private:
  // JPEG files are read from a copy of their header without the XMP packet:
  // no catalog column comes from XMP, and libexiv2 parses XMP under one lock
  // for the whole process, which kept the readers of a folder from running
  // side by side. Anything unusual in the header reads the file itself.
  // The image reads the copy in place: it is kept as long as the image.
  Exiv2::Image::AutoPtr open_image(const std::string& path) {
    if (jpeg_header_without_xmp(path, header_))
      return Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(header_.data()),
                                       static_cast<long>(header_.size()));
    return Exiv2::ImageFactory::open(path);
  }

  void index() {
    const Exiv2::ExifData& data = image_->exifData();
    exif_keys_.reserve(data.count());
    exif_count_.reserve(data.count());
    for (auto it = data.begin(); it != data.end(); ++it) {
      exif_keys_.push_back(it->key());
      exif_count_.push_back(it->count());
      exif_first_.emplace(exif_keys_.back(), exif_keys_.size() - 1);
    }
  }

  std::optional<std::string> exif_text(const char* key, bool interpreted) const {
    auto first = exif_first_.find(key);
    if (first == exif_first_.end()) return std::nullopt;
    const Exiv2::ExifData& data = image_->exifData();
    auto it = data.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(first->second));
    while (it != data.end() && it->count() == 0) ++it;
    if (it == data.end()) return std::nullopt;
    if (!interpreted) return it->toString();
    std::ostringstream os;
    it->write(os, &data);
    return os.str();
  }

  // gexiv2's rule: the first entry of the key, or the first entry after it
  // that holds a value (of whatever key); for a key that may repeat, every
  // entry of the key from there on, empty ones too, joined with ", ".
  std::optional<std::string> iptc_text(const char* key) const {
    const Exiv2::IptcData& data = image_->iptcData();
    const Exiv2::IptcKey wanted(key);
    auto it = data.findKey(wanted);
    while (it != data.end() && it->count() == 0) ++it;
    if (it == data.end()) return std::nullopt;
    if (!Exiv2::IptcDataSets::dataSetRepeatable(wanted.tag(), wanted.record())) return it->toString();
    std::ostringstream os;
    bool first = true;
    for (; it != data.end(); ++it) {
      if (it->key() != wanted.key()) continue;
      if (!first) os << ", ";
      os << it->toString();
      first = false;
    }
    return os.str();
  }

  static uint32_t clamp_u32(long v) {
    return v > 0 && v <= static_cast<long>(UINT32_MAX) ? static_cast<uint32_t>(v) : 0;
  }
  uint32_t exif_dimension(const char* key) const {
    auto first = exif_first_.find(key);
    if (first == exif_first_.end()) return 0;
    const Exiv2::ExifData& data = image_->exifData();
    auto it = data.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(first->second));
    if (it->count() != 1) return 0;
    return clamp_u32(it->toLong());
  }

  std::string path_;
  std::string header_;
  Exiv2::Image::AutoPtr image_;
  std::vector<std::string> exif_keys_;
  std::vector<long> exif_count_;
  std::unordered_map<std::string, std::size_t> exif_first_;  // the first entry of each key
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

// exiv2 prints a GPS coordinate without its hemisphere, which is a tag of
// its own: the letter follows the coordinate's text ("94deg 17' 20\" W"), so
// that a west longitude or a south latitude does not read as east or north.
// A reference that is none of the two letters adds nothing.
void add_hemisphere(std::string& coordinate, const Meta& meta, const char* ref_key, const char* letters) {
  auto ref = meta.get(ref_key, false);
  if (!ref) return;
  const std::size_t at = ref->find_first_not_of(' ');
  if (at == std::string::npos || ref->find_first_not_of(' ', at + 1) != std::string::npos) return;
  const char c = static_cast<char>(std::toupper(static_cast<unsigned char>((*ref)[at])));
  if (c == letters[0] || c == letters[1]) coordinate += std::string(" ") + c;
}

// Cameras pad their texts to a fixed length with blanks ("RICOH      "),
// and exiv2 keeps them: the catalog keeps the text without them, so that
// one make is one value. A text of blanks alone tells nothing.
std::optional<std::string> without_padding(std::optional<std::string> v) {
  if (!v) return v;
  const std::size_t from = v->find_first_not_of(" \t\r\n");
  if (from == std::string::npos) return std::nullopt;
  v->erase(v->find_last_not_of(" \t\r\n") + 1);
  v->erase(0, from);
  return v;
}

MetadataPairs read_exif(const Meta& meta) {
  MetadataPairs out;
  for (const ExifKey& row : exif_key_table()) {
    auto v = without_padding(meta.get(row.key, true));
    if (!v && row.fallback_key) v = without_padding(meta.get(row.fallback_key, true));
    if (!v) continue;
    if (std::strcmp(row.column, "gps_latitude") == 0) add_hemisphere(*v, meta, "Exif.GPSInfo.GPSLatitudeRef", "NS");
    if (std::strcmp(row.column, "gps_longitude") == 0) add_hemisphere(*v, meta, "Exif.GPSInfo.GPSLongitudeRef", "EW");
    out.push_back({row.column, std::move(*v)});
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

FileMetadata read_file_metadata(const std::string& path, BmffSizeReader bmff_size) {
  FileMetadata out;
  Meta meta(path);
  if (!meta.ok()) return out;
  out.capture_time = read_capture_time(meta);
  out.rating = read_rating(meta);
  out.exif = read_exif(meta);
  out.iptc = read_iptc(meta);
  out.pixel_size = meta.pixel_size(bmff_size);
  return out;
}

PixelSize read_pixel_size(const std::string& path, BmffSizeReader bmff_size) {
  Meta meta(path);
  if (!meta.ok()) return {};
  return meta.pixel_size(bmff_size);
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
