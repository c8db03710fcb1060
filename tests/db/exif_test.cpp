#include <gexiv2/gexiv2.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <thread>

#include "db/exif.hpp"
#include "image_helpers/encode.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using db::MetadataPairs;
using testing_support::TempDir;

namespace {

// What the exiv2 program prints for each key of each file (-Pkt
// interpreted, -Pkv plain), read in one run for all files: lines of
// "file  key<blanks>value", a line that starts with no file name continuing
// the value before it, and a key that comes more than once holding its
// values joined by line breaks. A present, empty tag gives the empty text.
using Exiv2Dump = std::map<std::string, std::string>;

std::map<fs::path, Exiv2Dump> exiv2_dumps(const std::vector<fs::path>& files, bool interpreted) {
  std::vector<std::string> argv = {"/usr/bin/exiv2", "-q", interpreted ? "-Pkt" : "-Pkv"};
  for (const auto& f : files) argv.push_back(f.string());
  testing_support::Process p(argv);
  EXPECT_TRUE(p.started());
  std::map<fs::path, Exiv2Dump> out;
  std::string* last = nullptr;
  while (auto line = p.read_line()) {
    const fs::path* file = nullptr;
    for (const auto& f : files) {
      const std::string prefix = f.string() + "  ";
      if (line->rfind(prefix, 0) == 0 && (!file || f.string().size() > file->string().size())) file = &f;
    }
    if (!file) {
      if (last) *last += "\n" + *line;
      continue;
    }
    const std::string entry = line->substr(file->string().size() + 2);
    const std::size_t end = entry.find(' ');
    const std::string key = entry.substr(0, end);
    std::size_t i = end == std::string::npos ? entry.size() : end;
    while (i < entry.size() && entry[i] == ' ') ++i;
    auto [it, fresh] = out[*file].try_emplace(key, entry.substr(i));
    if (!fresh) it->second += "\n" + entry.substr(i);
    last = &it->second;
  }
  p.wait();
  return out;
}

std::optional<std::string> lookup(const Exiv2Dump& dump, const std::string& key) {
  auto it = dump.find(key);
  if (it == dump.end()) return std::nullopt;
  return it->second;
}

// An EXIF text as the catalog keeps it: without the blanks that cameras
// pad it with; a text of blanks alone is none.
std::optional<std::string> unpadded(std::optional<std::string> v) {
  if (!v) return v;
  const auto from = v->find_first_not_of(" \t\r\n");
  if (from == std::string::npos) return std::nullopt;
  return v->substr(from, v->find_last_not_of(" \t\r\n") + 1 - from);
}

std::map<std::string, std::string> as_map(const MetadataPairs& pairs) {
  std::map<std::string, std::string> m;
  for (const auto& p : pairs) m[p.column] = p.value;
  return m;
}

// The catalog keeps a GPS coordinate with its hemisphere letter after
// exiv2's print of it: `ref` is the plain text of the coordinate's
// reference tag.
std::string with_hemisphere(const std::string& column, std::string value, const std::optional<std::string>& ref) {
  const std::string letters = column == "gps_latitude" ? "NS" : column == "gps_longitude" ? "EW" : "";
  if (!letters.empty() && ref && ref->size() == 1 && letters.find(*ref) != std::string::npos) value += " " + *ref;
  return value;
}
const char* hemisphere_key(const std::string& column) {
  return column == "gps_latitude" ? "Exif.GPSInfo.GPSLatitudeRef" : "Exif.GPSInfo.GPSLongitudeRef";
}

std::vector<fs::path> sample_files() {
  std::vector<fs::path> out;
  for (const char* sub : {"jpg", "tiff", "xmp"}) {
    for (const auto& e : fs::directory_iterator(testing_support::photos_dir() / sub)) {
      if (e.path().extension() != ".txt") out.push_back(e.path());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Writes tags into a copy of a sample photo through gexiv2.
fs::path tagged_copy(const TempDir& dir, const std::string& sample,
                     const std::vector<std::pair<std::string, std::string>>& tags,
                     const std::vector<std::string>& clear = {}) {
  db::init_metadata_reader();
  fs::path p = testing_support::copy_writable(testing_support::photos_dir() / sample, dir.path());
  GExiv2Metadata* m = gexiv2_metadata_new();
  GError* err = nullptr;
  EXPECT_TRUE(gexiv2_metadata_open_path(m, p.c_str(), &err));
  for (const auto& k : clear) gexiv2_metadata_try_clear_tag(m, k.c_str(), nullptr);
  for (const auto& [k, v] : tags)
    EXPECT_TRUE(gexiv2_metadata_try_set_tag_string(m, k.c_str(), v.c_str(), nullptr)) << k;
  EXPECT_TRUE(gexiv2_metadata_save_file(m, p.c_str(), &err));
  g_object_unref(m);
  return p;
}

TEST(Exif, SampleValuesMatchExiv2) {
  // Every sample file: each EXIF column holds what exiv2 prints for its
  // key (or the fallback key) without the padding blanks around it, and
  // nothing when exiv2 prints nothing (or blanks alone).
  int files_with_exposure = 0, padded = 0;
  const auto files = sample_files();
  auto interpreted_dumps = exiv2_dumps(files, true);
  auto plain_dumps = exiv2_dumps(files, false);
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.string());
    auto exif = db::get_exif_from_path(file.string());
    ASSERT_TRUE(exif.ok());
    auto got = as_map(*exif);
    const Exiv2Dump& interpreted = interpreted_dumps[file];
    const Exiv2Dump& plain = plain_dumps[file];
    for (const auto& row : db::exif_key_table()) {
      if (auto raw = lookup(interpreted, row.key); raw && unpadded(raw) != raw) ++padded;
      auto want = unpadded(lookup(interpreted, row.key));
      if (!want && row.fallback_key) want = unpadded(lookup(interpreted, row.fallback_key));
      if (!want) {
        EXPECT_EQ(got.count(row.column), 0u) << row.column;
      } else {
        EXPECT_EQ(got[row.column], with_hemisphere(row.column, *want, lookup(plain, hemisphere_key(row.column))))
            << row.column;
      }
    }
    if (got.count("exposure_time")) ++files_with_exposure;
    auto iptc = db::get_iptc_from_path(file.string());
    ASSERT_TRUE(iptc.ok());
    auto got_iptc = as_map(*iptc);
    for (const auto& [column, key] : db::iptc_key_table()) {
      auto want = lookup(plain, key);
      if (want && want->find('\n') != std::string::npos) continue;  // repeated datasets: joined by gexiv2's rules
      if (!want) EXPECT_EQ(got_iptc.count(column), 0u) << column;
      else EXPECT_EQ(got_iptc[column], *want) << column;
    }
  }
  // Most cameras keep the exposure time in the EXIF sub-directory only.
  EXPECT_GT(files_with_exposure, 10);
  // Several cameras pad their make ("KONICA MINOLTA ", "PENTAX Corporation ").
  EXPECT_GT(padded, 2);
}

TEST(Exif, KnownCameraValues) {
  auto canon = db::get_exif_from_path((testing_support::photos_dir() / "jpg/Canon_40D.jpg").string());
  ASSERT_TRUE(canon.ok());
  auto m = as_map(*canon);
  EXPECT_EQ(m["camera_make"], "Canon");
  EXPECT_EQ(m["camera_model"], "Canon EOS 40D");
  EXPECT_EQ(m["exposure_time"], "1/160 s");
  EXPECT_EQ(m["f_number"], "F7.1");
  EXPECT_EQ(m["exposure_program"], "Manual");
  EXPECT_EQ(m["iso_speed"], "100");
  EXPECT_EQ(m["datetime_original"], "2008:05:30 15:56:01");
  // Columns keep table order.
  ASSERT_GE(canon->size(), 2u);
  EXPECT_EQ((*canon)[0].column, "camera_make");
  EXPECT_EQ((*canon)[1].column, "camera_model");

  auto blue = db::get_iptc_from_path((testing_support::photos_dir() / "xmp/BlueSquare.jpg").string());
  ASSERT_TRUE(blue.ok());
  EXPECT_EQ(as_map(*blue)["title"], "Blue Square Test File - .jpg");
  auto no_exif = db::get_iptc_from_path((testing_support::photos_dir() / "xmp/no_exif.jpg").string());
  ASSERT_TRUE(no_exif.ok());
  auto n = as_map(*no_exif);
  EXPECT_EQ(n["creator"], "CREDIT");
  EXPECT_EQ(n["caption"], "Der Goalie bin ig");
}

TEST(Exif, GpsCoordinatesKeepTheirHemisphere) {
  // Camera files of all four hemispheres, and references that are no
  // hemisphere: a letter in small print counts, anything else adds nothing.
  TempDir dir, small_letters, not_letters, words;
  const auto photo = [](const char* name) { return (testing_support::photos_dir() / name).string(); };
  // (one folder each: the copies have the sample's name)
  const auto tagged = [](const TempDir& dir, const char* lat_ref, const char* lon_ref) {
    return tagged_copy(dir, "jpg/Kodak_CX7530.jpg",
                       {{"Exif.GPSInfo.GPSLatitudeRef", lat_ref}, {"Exif.GPSInfo.GPSLongitudeRef", lon_ref}})
        .string();
  };
  const struct {
    std::string path;
    const char* latitude;
    const char* longitude;
  } cases[] = {
      {photo("jpg/Kodak_CX7530.jpg"), "0deg 22' 0\" S", "36deg 3' 0\" E"},
      {photo("heic/IMG_5195.HEIC"), "39deg 3' 5\" N", "94deg 17' 20\" W"},
      {tagged(small_letters, "n", "w"), "0deg 22' 0\" N", "36deg 3' 0\" W"},
      {tagged(not_letters, "E", "N"), "0deg 22' 0\"", "36deg 3' 0\""},
      {tagged(words, "North", "X"), "0deg 22' 0\"", "36deg 3' 0\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto exif = db::get_exif_from_path(c.path);
    ASSERT_TRUE(exif.ok());
    auto m = as_map(*exif);
    EXPECT_EQ(m["gps_latitude"], c.latitude);
    EXPECT_EQ(m["gps_longitude"], c.longitude);
    ASSERT_TRUE(db::read_file_metadata(c.path).exif);
    EXPECT_EQ(as_map(*db::read_file_metadata(c.path).exif)["gps_longitude"], c.longitude);
  }
  // A reference without its coordinate makes no coordinate.
  auto lone = tagged_copy(dir, "jpg/Canon_40D.jpg", {{"Exif.GPSInfo.GPSLongitudeRef", "W"}});
  auto exif = db::get_exif_from_path(lone.string());
  ASSERT_TRUE(exif.ok());
  EXPECT_EQ(as_map(*exif).count("gps_longitude"), 0u);
}

TEST(Exif, CaptureTimePrefersDateTimeOriginal) {
  const struct {
    const char* file;
    const char* want;
  } cases[] = {
      {"jpg/Canon_40D.jpg", "2008:05:30 15:56:01"},                   // DateTime is 2008:07:31 10:38:11
      {"jpg/Canon_40D_photoshop_import.jpg", "2008:07:31 10:05:49"},  // only DateTime
  };
  for (const auto& c : cases) {
    auto t = db::get_created_time_from_meta((testing_support::photos_dir() / c.file).string());
    ASSERT_TRUE(t.ok()) << c.file;
    EXPECT_EQ(*t, c.want) << c.file;
  }
  TempDir dir;
  // An all-zero placeholder is no capture time: the next tag is used.
  auto p = tagged_copy(dir, "jpg/Canon_40D.jpg", {{"Exif.Photo.DateTimeOriginal", "0000:00:00 00:00:00"}});
  auto t = db::get_created_time_from_meta(p.string());
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, "2008:07:31 10:38:11");
  auto bare = tagged_copy(dir, "xmp/no_exif.jpg", {}, {"Exif.Image.DateTime", "Exif.Photo.DateTimeOriginal"});
  auto none = db::get_created_time_from_meta(bare.string());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().display, "No capture time found");
}

TEST(Exif, WrittenTagsRatingTitlesAndBadText) {
  TempDir dir;
  auto p = tagged_copy(dir, "jpg/Canon_40D.jpg",
                       {{"Exif.Image.Rating", "3"},
                        {"Iptc.Application2.ObjectName", "Harbour at dawn"},
                        {"Iptc.Application2.BylineTitle", "Staff photographer"},
                        {"Exif.Image.Artist", "Bad \xff\xfe text"},
                        {"Exif.Image.Copyright", "ok"}});
  auto rating = db::get_rating_from_meta(p.string());
  ASSERT_TRUE(rating.ok());
  EXPECT_EQ(*rating, "3");
  auto iptc = db::get_iptc_from_path(p.string());
  ASSERT_TRUE(iptc.ok());
  auto m = as_map(*iptc);
  EXPECT_EQ(m["title"], "Harbour at dawn");
  EXPECT_EQ(m["byline_title"], "Staff photographer");
  auto exif = db::get_exif_from_path(p.string());
  ASSERT_TRUE(exif.ok());
  auto e = as_map(*exif);
  EXPECT_EQ(e.count("artist"), 0u);      // not UTF-8: left out
  EXPECT_EQ(e["camera_make"], "Canon");  // its neighbours are still read
  EXPECT_FALSE(db::get_rating_from_meta((testing_support::photos_dir() / "jpg/Canon_40D.jpg").string()).ok());
}

// What gexiv2, the layer this reader replaced, gives for one file: the
// same keys through its tag getters.
db::FileMetadata gexiv2_metadata(const std::string& path) {
  db::init_metadata_reader();
  db::FileMetadata out;
  GExiv2Metadata* m = gexiv2_metadata_new();
  if (!gexiv2_metadata_open_path(m, path.c_str(), nullptr)) {
    g_object_unref(m);
    return out;
  }
  auto get = [&](const char* key, bool interpreted) -> std::optional<std::string> {
    gchar* v = interpreted ? gexiv2_metadata_try_get_tag_interpreted_string(m, key, nullptr)
                           : gexiv2_metadata_try_get_tag_string(m, key, nullptr);
    if (!v) return std::nullopt;
    std::string s(v);
    g_free(v);
    if (!g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return std::nullopt;
    return s;
  };
  for (const char* key : {"Exif.Photo.DateTimeOriginal", "Exif.Image.DateTime"}) {
    if (!gexiv2_metadata_try_has_tag(m, key, nullptr)) continue;
    auto v = get(key, false);
    if (v && db::parse_exif_datetime(*v)) {
      out.capture_time = v;
      break;
    }
  }
  if (gexiv2_metadata_try_has_tag(m, "Exif.Image.Rating", nullptr)) out.rating = get("Exif.Image.Rating", false);
  out.exif.emplace();
  for (const auto& row : db::exif_key_table()) {
    // The catalog keeps the EXIF texts without their padding.
    auto v = unpadded(get(row.key, true));
    if (!v && row.fallback_key) v = unpadded(get(row.fallback_key, true));
    if (v) out.exif->push_back({row.column, with_hemisphere(row.column, *v, get(hemisphere_key(row.column), false))});
  }
  out.iptc.emplace();
  for (const auto& [column, key] : db::iptc_key_table())
    if (auto v = get(key, false)) out.iptc->push_back({column, *v});
  g_object_unref(m);
  return out;
}

void expect_same(const db::FileMetadata& got, const db::FileMetadata& want) {
  EXPECT_EQ(got.capture_time, want.capture_time);
  EXPECT_EQ(got.rating, want.rating);
  ASSERT_EQ(got.exif.has_value(), want.exif.has_value());
  if (want.exif) {
    EXPECT_EQ(as_map(*got.exif), as_map(*want.exif));
  }
  ASSERT_EQ(got.iptc.has_value(), want.iptc.has_value());
  if (want.iptc) {
    EXPECT_EQ(as_map(*got.iptc), as_map(*want.iptc));
  }
}

std::string small_jpeg() {
  image_helpers::RgbImage im;
  im.width = 16;
  im.height = 8;
  im.pixels.assign(16 * 8 * 3, 90);
  auto bytes = image_helpers::encode_jpeg(im).value();
  return std::string(bytes.begin(), bytes.end());
}

// A JPEG segment: marker and payload with its length.
std::string segment(unsigned char marker, const std::string& payload) {
  std::string s = {'\xFF', static_cast<char>(marker)};
  std::size_t n = payload.size() + 2;
  s += static_cast<char>(n >> 8);
  s += static_cast<char>(n & 0xFF);
  return s + payload;
}

// Raw IPTC datasets (record 2) in a Photoshop APP13 segment, repeats and
// empty values as a file may hold them.
std::string iptc_segment(const std::vector<std::pair<int, std::string>>& datasets) {
  std::string iptc;
  for (const auto& [number, value] : datasets) {
    iptc += '\x1C';
    iptc += '\x02';
    iptc += static_cast<char>(number);
    iptc += static_cast<char>(value.size() >> 8);
    iptc += static_cast<char>(value.size() & 0xFF);
    iptc += value;
  }
  if (iptc.size() % 2) iptc += '\0';
  std::string block = std::string("8BIM") + "\x04\x04" + std::string(2, '\0');
  for (int shift : {24, 16, 8, 0}) block += static_cast<char>((iptc.size() >> shift) & 0xFF);
  return segment(0xED, std::string("Photoshop 3.0", 14) + block + iptc);
}

std::string xmp_segment(const std::string& body) {
  return segment(0xE1, std::string("http://ns.adobe.com/xap/1.0/", 29) +
                           "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'>"
                           "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
                           "xmlns:dc='http://purl.org/dc/elements/1.1/' dc:format='" +
                           body + "'/></rdf:RDF></x:xmpmeta><?xpacket end='w'?>");
}

TEST(Exif, SameValuesAsGexiv2) {
  // Every sample, and files shaped the way the reader treats apart: XMP
  // before and after the EXIF, repeated and empty IPTC datasets, fill
  // bytes, a header cut short, a file that is no image.
  TempDir dir;
  const std::string jpeg = small_jpeg();
  const std::string exif_jpeg = testing_support::read_file(
      tagged_copy(dir, "jpg/Canon_40D.jpg", {{"Exif.Image.Rating", "2"}}));
  const std::string after_soi = jpeg.substr(2);
  const std::string iptc = iptc_segment({{105, "First headline"},
                                         {105, "Second headline"},
                                         {90, ""},
                                         {90, "Oslo"},
                                         {80, "Ann"},
                                         {80, ""},
                                         {80, "Bob"},
                                         {120, "A caption"},
                                         {85, "Chief"},
                                         {85, "Deputy"}});
  const std::string exif_app1 = [&] {
    // The first segment after SOI of the tagged camera file is its EXIF.
    std::size_t n = (static_cast<unsigned char>(exif_jpeg[4]) << 8) | static_cast<unsigned char>(exif_jpeg[5]);
    return exif_jpeg.substr(2, n + 2);
  }();
  const std::map<std::string, std::string> crafted = {
      {"iptc_repeats.jpg", "\xFF\xD8" + iptc + after_soi},
      {"xmp_first.jpg", "\xFF\xD8" + xmp_segment("image/jpeg") + exif_app1 + iptc + after_soi},
      {"xmp_last.jpg", "\xFF\xD8" + exif_app1 + iptc + xmp_segment("x") + after_soi},
      {"fill_bytes.jpg", "\xFF\xD8" + exif_app1 + "\xFF\xFF" + iptc + after_soi},
      {"cut_short.jpg", "\xFF\xD8" + exif_app1.substr(0, exif_app1.size() / 2)},
      {"no_scan.jpg", "\xFF\xD8" + exif_app1 + iptc},
      {"not_an_image.jpg", "plain text"},
      // An empty entry first; an empty City before another key's value.
      {"empty_first.jpg", "\xFF\xD8" + iptc_segment({{80, ""}, {80, "Ann"}, {90, "X"}, {80, "Bob"}}) + after_soi},
      {"empty_city.jpg", "\xFF\xD8" + iptc_segment({{90, ""}, {80, "Ann"}, {80, ""}, {80, "Cy"}}) + after_soi},
      {"only_empty.jpg", "\xFF\xD8" + iptc_segment({{80, ""}, {90, "Oslo"}}) + after_soi},
      {"camera_copy.jpg", exif_jpeg},
  };
  std::vector<fs::path> files = sample_files();
  for (const auto& e : fs::directory_iterator(testing_support::photos_dir() / "heic")) files.push_back(e.path());
  for (const auto& [name, bytes] : crafted) {
    testing_support::write_file(dir / name, bytes);
    files.push_back(dir / name);
  }
  for (const fs::path& f : files) {
    SCOPED_TRACE(f.string());
    expect_same(db::read_file_metadata(f.string()), gexiv2_metadata(f.string()));
  }
  // The crafted IPTC is read at all: repeats joined, empty values skipped.
  auto repeats = db::read_file_metadata((dir / "iptc_repeats.jpg").string());
  ASSERT_TRUE(repeats.iptc);
  // A second value of a dataset that does not repeat is dropped by the
  // library; an empty value is passed over to the next entry, whatever its
  // key; a repeating one joins every entry of its key from there on.
  auto m = as_map(*repeats.iptc);
  EXPECT_EQ(m["headline"], "First headline");
  EXPECT_EQ(m["city"], "Ann");
  EXPECT_EQ(m["creator"], "Ann, , Bob");
  EXPECT_EQ(as_map(*db::read_file_metadata((dir / "empty_first.jpg").string()).iptc)["creator"], "Ann, Bob");
}

TEST(Exif, UnopenableFiles) {
  TempDir dir;
  testing_support::write_file(dir / "notes.jpg", "this is not an image");
  for (std::string path : {(dir / "missing.jpg").string(), (dir / "notes.jpg").string(), std::string("a\0b.jpg", 7)}) {
    auto exif = db::get_exif_from_path(path);
    ASSERT_FALSE(exif.ok());
    EXPECT_EQ(exif.error().display, "Error getting meta data");
    auto iptc = db::get_iptc_from_path(path);
    ASSERT_FALSE(iptc.ok());
    EXPECT_EQ(iptc.error().display, "Error getting iptc data");
    EXPECT_FALSE(db::get_created_time_from_meta(path).ok());
    EXPECT_FALSE(db::get_rating_from_meta(path).ok());
  }
}

TEST(Exif, DateParts) {
  fs_helpers::LibraryFile file;
  file.file_created_time = "2024-03-05T14:07:09.120Z";
  const struct {
    MetadataPairs in;
    const char* created;
    MetadataPairs want_tail;
  } cases[] = {
      {{{"datetime_original", "2023:07:04 18:30:05"}},
       "2024-03-05T14:07:09.120Z",
       {{"datetime_original", "2023:07:04 18:30:05"}, {"date_day", "4"}, {"date_month", "7"}, {"date_year", "2023"}}},
      {{},
       "2024-03-05T14:07:09.120Z",
       {{"datetime_original", "2024-03-05T14:07:09.120Z"},
        {"date_day", "5"},
        {"date_month", "3"},
        {"date_year", "2024"}}},
      // Just after midnight UTC: the UTC date.
      {{},
       "2024-01-01T00:00:01.000Z",
       {{"datetime_original", "2024-01-01T00:00:01.000Z"},
        {"date_day", "1"},
        {"date_month", "1"},
        {"date_year", "2024"}}},
      // A placeholder date: the parts come from the file's creation time.
      {{{"datetime_original", "0000:00:00 00:00:00"}},
       "2024-03-05T14:07:09.120Z",
       {{"datetime_original", "0000:00:00 00:00:00"}, {"date_day", "5"}, {"date_month", "3"}, {"date_year", "2024"}}},
      // Nothing parses: no date parts, no failure.
      {{{"datetime_original", "    :  :     :  :  "}}, "garbage", {{"datetime_original", "    :  :     :  :  "}}},
      {{}, "", {{"datetime_original", ""}}},
  };
  for (const auto& c : cases) {
    MetadataPairs pairs = c.in;
    pairs.insert(pairs.begin(), {"camera_make", "X"});
    file.file_created_time = c.created;
    db::add_datetime_data_to_exif(pairs, file);
    MetadataPairs want = {{"camera_make", "X"}};
    want.insert(want.end(), c.want_tail.begin(), c.want_tail.end());
    EXPECT_EQ(pairs, want) << c.created;
  }
  EXPECT_FALSE(db::parse_exif_datetime("2023:02:29 10:00:00"));
  EXPECT_TRUE(db::parse_exif_datetime("2024:02:29 10:00:00"));
  EXPECT_FALSE(db::parse_exif_datetime("2024:02:29 10:00:00 "));
  auto offset = db::parse_rfc3339_date("2024-03-05T23:30:00+02:00");
  ASSERT_TRUE(offset);
  EXPECT_EQ(offset->day, 5u);
}

TEST(Exif, RatingText) {
  const std::pair<const char*, std::optional<uint32_t>> cases[] = {{"3", 3u},
                                                                   {"+4", 4u},
                                                                   {"0", 0u},
                                                                   {"4294967295", 4294967295u},
                                                                   {"4294967296", std::nullopt},
                                                                   {"-1", std::nullopt},
                                                                   {" 3", std::nullopt},
                                                                   {"3 ", std::nullopt},
                                                                   {"", std::nullopt},
                                                                   {"+", std::nullopt},
                                                                   {"2.5", std::nullopt}};
  for (const auto& [text, want] : cases) EXPECT_EQ(db::parse_rating_tag(text), want) << text;
}

TEST(Exif, ParallelReadsAgree) {
  auto files = sample_files();
  std::vector<MetadataPairs> first;
  for (const auto& f : files) first.push_back(*db::get_exif_from_path(f.string()));
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (std::size_t i = 0; i < files.size(); ++i) {
        auto r = db::get_exif_from_path(files[i].string());
        if (!r.ok() || *r != first[i]) ++mismatches;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
