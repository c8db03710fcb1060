// Target names and paths, through the export_output_paths command on a real
// catalog.
#include <gtest/gtest.h>
#include <unistd.h>

#include "export_test_support.hpp"
#include "main/commands.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using export_testing::add_image;
using export_testing::form;
using testing_support::TempDir;

// Checks the file names and paths an export would use, and whether something already stands there,
// without exporting anything. The tests add images to the catalog, build settings from a JSON
// patch and hand the ids and settings to commands::export_output_paths, which replies with an
// array of objects holding id, path and exists. The naming table reads that reply through
// planned(), which picks out a single image's entry. The other tests read the reply directly,
// because there its order and length matter too.
struct Planned {
  // Stays false when the reply has no entry for the image; path and exists then hold only their
  // defaults and say nothing about a target.
  bool listed = false;
  std::string path;
  bool exists = false;
};

// The planned target of the image `which` among `ids`.
Planned planned(const std::vector<int64_t>& ids, int64_t which, const Json& patch) {
  commands::Ids request(ids.begin(), ids.end());
  auto reply = commands::export_output_paths(request, export_testing::settings(patch));
  // EXPECT_TRUE records a failure but carries on, so the return below is needed before
  // reply.value() is read. ASSERT_TRUE cannot be used here, as it returns void from a function
  // that returns a Planned.
  EXPECT_TRUE(reply.ok());
  if (!reply.ok()) return {};
  for (const auto& e : reply.value()) {
    // get throws on a value of another JSON type, so a changed reply shape fails the test instead
    // of passing as a default.
    if (e["id"] == which) return {true, e["path"].get<std::string>(), e["exists"].get<bool>()};
  }
  // An image left out is not a failure here: some naming rows expect it, so the caller judges by
  // listed.
  return {};
}

// Works on its own copy of the patch and sets one value by JSON pointer, creating the key if it is
// absent. "/fileRenaming/startNumber" thus adds a start number beside the keys renaming() has set.
Json with(Json base, const char* pointer, const Json& value) {
  base[Json::json_pointer(pointer)] = value;
  return base;
}

// Sets neither customName nor startNumber, so rows that need them rest on the defaults behind the
// patch: "untitled" and a count from 1, as "untitled.jpeg" and "C-3.jpeg" for the third image
// show.
Json renaming(const char* rename_to, const char* format = "jpeg", const char* text_case = "lower") {
  return {{"fileRenaming", {{"enableRenaming", true}, {"renameTo", rename_to}, {"fileExtensionsCase", text_case}}},
          {"fileSettings", {{"imageFormat", format}}}};
}

TEST(ExportOutputPaths, NamingTable) {
  TempDir dir;
  const fs::path card = dir / "Card/DCIM", out = dir / "Export";
  const std::string folder = out.string();
  struct Case {
    const char* what;
    std::vector<std::string> files;  // the request's images, in catalog order
    // Empty means the row does not depend on a time; the loop then stores "x", which is no date.
    std::string capture_time;
    Json patch;
    size_t which;          // 1-based: the image whose target is checked
    std::string expected;  // below the export folder; "" = left out of the reply
  };
  // With renaming off, "original" keeps .CR2 as it is, while original_name applies the case and
  // gives .cr2. Sequence numbers are the start number plus the image's place from 0: start 7 and
  // the second image give 8, and a start of 0 is a real start. A time that cannot be read as a
  // date, such as 29 February 2023, drops the image from the reply without failing the request. A
  // name with no extension is dropped only when renaming is on.
  const Case cases[] = {
      {"renaming off", {"IMG_0001.CR2"}, "", {}, 1, "IMG_0001.jpeg"},
      {"upper case", {"IMG_0001.CR2"}, "", {{"fileRenaming", {{"fileExtensionsCase", "upper"}}}}, 1, "IMG_0001.JPEG"},
      {"original keeps its name",
       {"IMG_0001.CR2"},
       "",
       {{"fileSettings", {{"imageFormat", "original"}}}},
       1,
       "IMG_0001.CR2"},
      {"original_name lowers the extension",
       {"IMG_0001.CR2"},
       "",
       renaming("original_name", "original"),
       1,
       "IMG_0001.cr2"},
      {"original_name upper", {"img.jpg"}, "", renaming("original_name", "original", "upper"), 1, "img.JPG"},
      {"filename_sequence, third image", {"A.CR2", "B.CR2", "C.CR2"}, "", renaming("filename_sequence"), 3, "C-3.jpeg"},
      {"start number",
       {"A.CR2", "B.CR2"},
       "",
       with(renaming("filename_sequence"), "/fileRenaming/startNumber", 7),
       2,
       "B-8.jpeg"},
      {"custom_name_sequence with start number 0",
       {"A.CR2"},
       "",
       with(renaming("custom_name_sequence"), "/fileRenaming/startNumber", 0),
       1,
       "untitled-0.jpeg"},
      {"date_filename from EXIF",
       {"IMG_0001.CR2"},
       "2024:01:15 10:20:30",
       renaming("date_filename"),
       1,
       "20240115-IMG_0001.jpeg"},
      {"date_filename from the creation time",
       {"IMG_0001.CR2"},
       "2023-12-31T23:59:59.123Z",
       renaming("date_filename"),
       1,
       "20231231-IMG_0001.jpeg"},
      {"date with a fraction", {"IMG_0001.CR2"}, "2024:01:15 10:20:30.5", renaming("date_filename"), 1, ""},
      {"no such day", {"IMG_0001.CR2"}, "2023:02:29 10:20:30", renaming("date_filename"), 1, ""},
      {"creation time without milliseconds",
       {"IMG_0001.CR2"},
       "2024-01-15T10:20:30Z",
       renaming("date_filename"),
       1,
       ""},
      {"custom_name: the same name for all", {"A.CR2", "B.CR2"}, "", renaming("custom_name"), 2, "untitled.jpeg"},
      {"several dots", {"a.b.c.jpg"}, "", renaming("original_name", "png"), 1, "a.b.c.png"},
      {"no extension, renaming on", {"README"}, "", renaming("original_name"), 1, ""},
      {"no extension, renaming off", {"README"}, "", {{"fileSettings", {{"imageFormat", "png"}}}}, 1, "README.png"},
      {"dot file, renaming off", {".hidden"}, "", {{"fileSettings", {{"imageFormat", "png"}}}}, 1, ".hidden.png"},
      {"unicode extension upper", {"photo.jpé"}, "", renaming("original_name", "original", "upper"), 1, "photo.JPÉ"},
      {"nested subfolder",
       {"IMG_0001.CR2"},
       "",
       {{"exportLocation", {{"subfolder", "2024/Trip"}}}},
       1,
       "2024/Trip/IMG_0001.jpeg"},
      {"jpeg_xl", {"a.png"}, "", {{"fileSettings", {{"imageFormat", "jpeg_xl"}}}}, 1, "a.jxl"},
      {"avif", {"a.png"}, "", {{"fileSettings", {{"imageFormat", "avif"}}}}, 1, "a.avif"},
      {"psd upper",
       {"a.png"},
       "",
       {{"fileSettings", {{"imageFormat", "psd"}}}, {"fileRenaming", {{"fileExtensionsCase", "upper"}}}},
       1,
       "a.PSD"},
      {"tiff", {"a.png"}, "", {{"fileSettings", {{"imageFormat", "tiff"}}}}, 1, "a.tiff"},
      {"dng", {"a.png"}, "", {{"fileSettings", {{"imageFormat", "dng"}}}}, 1, "a.dng"},
      {"webp", {"a.png"}, "", {{"fileSettings", {{"imageFormat", "webp"}}}}, 1, "a.webp"},
      {"heic", {"a.png"}, "", {{"fileSettings", {{"imageFormat", "heic"}}}}, 1, "a.heic"},
      {"heif upper",
       {"a.png"},
       "",
       {{"fileSettings", {{"imageFormat", "heif"}}}, {"fileRenaming", {{"fileExtensionsCase", "upper"}}}},
       1,
       "a.HEIF"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case in a card folder of its own, so that names never meet.
    const fs::path src = card / std::to_string(n++);
    std::vector<int64_t> ids;
    for (const auto& f : c.files) ids.push_back(add_image(src / f, c.capture_time.empty() ? "x" : c.capture_time));
    Json patch = c.patch;
    // A row with an empty patch is null at this point, and indexing null by key turns it into an
    // object. A row that sets a subfolder keeps it, since only folderPath is written.
    patch["exportLocation"]["folderPath"] = folder;
    // ids follows the order of c.files, so which = 3 reads ids[2], the id of C.CR2. The whole list
    // is still sent, because the sequence number depends on the images before it.
    const Planned p = planned(ids, ids[c.which - 1], patch);
    if (c.expected.empty()) {
      EXPECT_FALSE(p.listed) << c.what << ": " << p.path;
    } else {
      EXPECT_TRUE(p.listed) << c.what;
      EXPECT_EQ(p.path, (out / c.expected).string()) << c.what;
    }
  }
}

// One folder holds the three states a target can be in: b.jpeg is a file, c.jpeg is a link to
// nowhere and a.jpeg is absent. The first request numbers the names and so misses them all; the
// second meets them.
TEST(ExportOutputPaths, ReportsExistingTargetsInTheOrderAsked) {
  TempDir dir;
  const fs::path out = dir / "out";
  fs::create_directories(out);
  testing_support::write_file(out / "b.jpeg", "x");
  // Must succeed for the later check on c to mean anything: with no link there, exists would be
  // false for the wrong reason.
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (out / "c.jpeg").c_str()), 0);  // dangling
  const int64_t a = add_image(dir / "src/a.jpg"), b = add_image(dir / "src/b.jpg"), c = add_image(dir / "src/c.jpg");
  // Asked in another order than the catalog's, with an id that names no
  // image and one twice: numbered in the order asked, each at its first
  // place.
  commands::Ids ids = {uint32_t(c), 999999, uint32_t(a), uint32_t(b), uint32_t(c)};
  auto reply = commands::export_output_paths(
      ids, export_testing::settings({{"exportLocation", {{"folderPath", out.string()}}},
                                     {"fileRenaming", {{"enableRenaming", true}, {"renameTo", "filename_sequence"}}}}));
  ASSERT_TRUE(reply.ok());
  // The unknown id uses up no number: a stands third in the request yet becomes a-2. The second c
  // adds no entry, so five ids give three.
  const Json expected = Json::array({
      {{"id", c}, {"path", (out / "c-1.jpeg").string()}, {"exists", false}},
      {{"id", a}, {"path", (out / "a-2.jpeg").string()}, {"exists", false}},
      {{"id", b}, {"path", (out / "b-3.jpeg").string()}, {"exists", false}},
  });
  // Compares the whole array, so a changed order, an additional entry or an additional key fails
  // too.
  EXPECT_EQ(reply.value(), expected);

  // The same ids with no renaming patch, so that the targets are c.jpeg, a.jpeg and b.jpeg, still
  // in the order asked.
  auto plain = commands::export_output_paths(ids, export_testing::settings(
                                                      {{"exportLocation", {{"folderPath", out.string()}}}}));
  ASSERT_TRUE(plain.ok());
  ASSERT_EQ(plain.value().size(), 3u);
  EXPECT_EQ(plain.value()[0]["exists"], false);  // c: a dangling link is no file
  EXPECT_EQ(plain.value()[1]["exists"], false);
  EXPECT_EQ(plain.value()[2]["exists"], true);
  // The request wrote nothing.
  EXPECT_EQ(export_testing::listing(out), (std::vector<std::string>{"b.jpeg", "c.jpeg"}));
}

// The folder comes from each original, so one request gives two different folders, and the
// subfolder is added below each: one/a.CR2 goes to one/jpegs/a.jpeg. The text in folderPath must
// not turn up in a path.
TEST(ExportOutputPaths, SameFolderAsOriginalPhoto) {
  TempDir dir;
  const int64_t a = add_image(dir / "one/a.CR2"), b = add_image(dir / "two/b.CR2");
  // The page puts the option's text where the folder goes.
  auto reply = commands::export_output_paths({uint32_t(a), uint32_t(b)},
                                             export_testing::settings(
                                                 {{"exportLocation",
                                                   {{"exportToOption", "same_folder_as_original_photo"},
                                                    {"folderPath", "same_folder_as_original_photo"},
                                                    {"subfolder", "jpegs"}}}}));
  ASSERT_TRUE(reply.ok());
  ASSERT_EQ(reply.value().size(), 2u);
  EXPECT_EQ(reply.value()[0]["path"], (dir / "one/jpegs/a.jpeg").string());
  EXPECT_EQ(reply.value()[1]["path"], (dir / "two/jpegs/b.jpeg").string());
}

TEST(ExportOutputPaths, EmptyRequest) {
  auto reply = commands::export_output_paths({}, export_testing::settings(Json::object()));
  ASSERT_TRUE(reply.ok());
  // An empty array, not null: the two compare unequal in JSON.
  EXPECT_EQ(reply.value(), Json::array());
}

}  // namespace
