// Ingest, synchronisation and folder removal through the real binary and
// its loopback transport, with the page's events read from /events.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include <gexiv2/gexiv2.h>

#include "db/exif.hpp"
#include "db/sql.hpp"
#include "ingest_test_support.hpp"
#include "support/korvel_server.hpp"
#include "support/no_unnamed_files.hpp"
#include "support/test_support.hpp"
#include "utils/json.hpp"
#include "utils/result.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ingest_testing::bytes_of;
using ingest_testing::write_jpeg;
using testing_support::TempDir;

namespace {

using testing_support::EventStream;
using testing_support::KorvelServer;
using testing_support::ServeOptions;

Json request(const std::string& type, const fs::path& source, const fs::path& destination,
             const std::string& organize = "originalFolder") {
  Json disposition = {{"type", type}};
  if (type != "add") {
    disposition["organizeBy"] = {{"type", organize}};
    disposition["destination"] = {{"path", destination.string()}, {"subfolder", nullptr}};
  }
  return {{"fileDisposition", disposition},  {"selectedFolderPaths", {source.string()}},
          {"includeSubfolders", true},       {"ingestSuspectedDuplicates", false},
          {"selectedImages", Json::array()}, {"metadata", {{"tags", Json::array()}}},
          {"folderPath", source.string()}};
}

size_t catalog_count(const KorvelServer& k, const fs::path& folder) {
  Json r = k.call("get_catalog_dir_images", {{"dirPath", folder.string()},
                                             {"sortOption", "name"},
                                             {"sortOrder", "asc"},
                                             {"filters", testing_support::no_filters()}});
  return r.contains("ok") ? r["ok"].size() : static_cast<size_t>(-1);
}

bool final_event_seen(EventStream& events, size_t ingests) {
  size_t finals = 0;
  for (const auto& e : events.payloads("ingest-progress")) finals += e == Json::array({Json::array(), 100.0});
  return finals >= ingests;
}

size_t result_count(EventStream& events) {
  size_t n = 0;
  for (const auto& e : events.payloads("ingest-progress")) n += e[0].size();
  return n;
}

TEST(IngestCommands, IngestSyncAndRemoveThroughTheBinary) {
  TempDir home("korvel-ingest-home"), work("korvel-ingest-work");
  KorvelServer k(home.path());
  EventStream events(k);
  ASSERT_TRUE(k.up() && events.connected());
  const fs::path card = work / "card", library = work / "library";
  for (int i = 0; i < 8; ++i)
    write_jpeg(card / (i % 2 ? "100CANON" : "") / ("IMG_" + std::to_string(i) + ".jpg"), 16, 16, i);

  // A request that fails to read changes nothing.
  Json bad = request("copy", card, library);
  bad.erase("selectedImages");
  EXPECT_EQ(k.call("ingest_images", {{"ingestSettings", bad}}),
            Json({{"err",
                   "invalid args `ingestSettings` for command `ingest_images`: missing field `selectedImages`"}}));
  EXPECT_FALSE(fs::exists(library));
  // So does a move into a destination that names no one place: the photos
  // stay on the card instead of going to the program's working folder.
  EXPECT_EQ(k.call("ingest_images", {{"ingestSettings", request("move", card, "")}}),
            Json({{"err", "Error ingesting images the destination folder \"\" is not an absolute path"}}));
  for (int i = 0; i < 8; ++i)
    EXPECT_TRUE(fs::exists(card / (i % 2 ? "100CANON" : "") / ("IMG_" + std::to_string(i) + ".jpg")));

  EXPECT_EQ(k.call("ingest_images", {{"ingestSettings", request("copy", card, library)}}), Json({{"ok", nullptr}}));
  ASSERT_TRUE(events.wait_until([&] { return final_event_seen(events, 1); }));
  auto progress = events.payloads("ingest-progress");
  EXPECT_EQ(progress.front(), Json::array({Json::array(), 3.0}));
  EXPECT_EQ(result_count(events), 8u);
  EXPECT_TRUE(fs::exists(library / "100CANON" / "IMG_1.jpg"));
  EXPECT_EQ(catalog_count(k, library), 8u);
  // The indexing after the ingest ends with its own status: without the
  // model (no hub here) a failed one that says why, never a finished one.
  EXPECT_TRUE(events.wait_until([&] {
    for (const auto& e : events.payloads("job-progress"))
      if (e["job_name"] == "Indexing" && e["total"] == 8 && e["current"] == 0 && e["errors"].size() == 1 &&
          e["errors"][0]["message"].get<std::string>().rfind("The search model could not be fetched: ", 0) == 0)
        return true;
    return false;
  }));

  // Sync adds a new file in a subfolder and keeps the rows of files gone
  // from the disk.
  write_jpeg(library / "new" / "IMG_new.jpg", 16, 16, 99);
  fs::remove(library / "IMG_0.jpg");
  EXPECT_EQ(k.call("sync_folder_images_with_file_system", {{"folderPath", library.string()}}), Json({{"ok", nullptr}}));
  EXPECT_EQ(catalog_count(k, library), 9u);
  EXPECT_EQ(k.call("sync_folder_images_with_file_system", {{"folderPath", library.string()}}), Json({{"ok", nullptr}}));
  EXPECT_EQ(catalog_count(k, library), 9u);
  // A folder that is gone (an unmounted card) empties nothing.
  fs::rename(library, work / "elsewhere");
  EXPECT_EQ(k.call("sync_folder_images_with_file_system", {{"folderPath", library.string()}}), Json({{"ok", nullptr}}));
  EXPECT_EQ(catalog_count(k, library), 9u);
  fs::rename(work / "elsewhere", library);

  // Removal takes the folder and its subfolders from the catalog only.
  EXPECT_EQ(k.call("remove_folder_from_catalog", {{"folderPath", library.string()}}), Json({{"ok", nullptr}}));
  EXPECT_EQ(catalog_count(k, library), 0u);
  EXPECT_TRUE(fs::exists(library / "100CANON" / "IMG_1.jpg"));
  Json missing = k.call("remove_folder_from_catalog", {{"folderPath", library.string()}});
  ASSERT_TRUE(missing.contains("err")) << missing;
  EXPECT_EQ(missing["err"].get<std::string>().rfind("Error removing folder from catalog ", 0), 0u) << missing;

  // An add of the card catalogues the files where they lie.
  EXPECT_EQ(k.call("ingest_images", {{"ingestSettings", request("add", card, {})}}), Json({{"ok", nullptr}}));
  EXPECT_EQ(catalog_count(k, card), 8u);
}

// Files that cannot be placed come back as failures that name them, and
// each stays where it was, whole; none is counted as ingested or written
// into the catalog. Cases: a copy whose destination cannot be written (a
// file stands where its folder would be: the copy fails for every file),
// and a move into a folder that already holds a file of one photo's name.
TEST(IngestCommands, FilesThatCannotBePlacedFailByNameAndStay) {
  TempDir home("korvel-ingest-home"), work("korvel-ingest-work");
  KorvelServer k(home.path());
  EventStream events(k);
  ASSERT_TRUE(k.up() && events.connected());
  testing_support::write_file(work / "not-a-folder", "x");
  const fs::path taken = work / "library";
  write_jpeg(taken / "IMG_2.jpg", 16, 16, 77);
  const std::string stranger = bytes_of(taken / "IMG_2.jpg");
  struct Case {
    std::string type;
    fs::path destination;
    std::set<std::string> failing;  // file names of the card
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"copy",
       work / "not-a-folder" / "library",
       {"IMG_0.jpg", "IMG_1.jpg", "IMG_2.jpg", "IMG_3.jpg"},
       "Not a directory"},
      {"move", taken, {"IMG_2.jpg"}, "File exists"},
  };
  size_t ingests = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const fs::path card = work / ("card-" + c.type);
    std::map<std::string, std::string> photos;
    for (int i = 0; i < 4; ++i) {
      const fs::path p = card / ("IMG_" + std::to_string(i) + ".jpg");
      write_jpeg(p, 16, 16, i);
      photos[p.string()] = bytes_of(p);
    }
    const size_t from = events.payloads("ingest-progress").size();
    EXPECT_EQ(k.call("ingest_images", {{"ingestSettings", request(c.type, card, c.destination, "oneFolder")}}),
              Json({{"ok", nullptr}}));
    ++ingests;
    ASSERT_TRUE(events.wait_until([&] { return final_event_seen(events, ingests); }));
    std::set<std::string> failed, landed;
    const auto progress = events.payloads("ingest-progress");
    for (size_t e = from; e < progress.size(); ++e)
      for (const auto& r : progress[e][0]) {
        if (r.contains("Ok")) {
          landed.insert(fs::path(r["Ok"][1].get<std::string>()).filename().string());
          continue;
        }
        const std::string source = r["Err"]["image_path"].get<std::string>();
        EXPECT_NE(r["Err"]["msg"].get<std::string>().find(c.cause), std::string::npos) << r;
        ASSERT_TRUE(photos.count(source)) << r;
        EXPECT_EQ(bytes_of(source), photos[source]) << "a failed photo stays on the card, whole";
        failed.insert(fs::path(source).filename().string());
      }
    EXPECT_EQ(failed, c.failing);
    EXPECT_EQ(landed.size() + failed.size(), photos.size());
    EXPECT_EQ(catalog_count(k, c.destination), landed.size());
  }
  EXPECT_EQ(bytes_of(taken / "IMG_2.jpg"), stranger);
}

// The pixel size of (image name -> "WxH") every image of a catalog folder.
std::map<std::string, std::string> pixel_sizes(const KorvelServer& k, const fs::path& folder) {
  Json r = k.call("get_catalog_dir_images", {{"dirPath", folder.string()},
                                             {"sortOption", "name"},
                                             {"sortOrder", "asc"},
                                             {"filters", testing_support::no_filters()}});
  std::map<std::string, std::string> out;
  for (const auto& im : r["ok"])
    out[im["original_file_name"].get<std::string>()] = std::to_string(im["file_width"].get<uint32_t>()) + "x" +
                                                       std::to_string(im["file_height"].get<uint32_t>());
  return out;
}

// Photos get their pixel size from their headers as they enter the
// catalog, by an ingest or by a listing of their folder; a sync gives theirs
// to the images the catalog holds without one (catalogued before sizes
// were recorded). A file whose header tells none keeps 0.
// Writes EXIF tags into a photo file through gexiv2.
void set_exif_tags(const fs::path& p, const std::vector<std::pair<std::string, std::string>>& tags) {
  db::init_metadata_reader();
  GExiv2Metadata* m = gexiv2_metadata_new();
  ASSERT_TRUE(gexiv2_metadata_open_path(m, p.c_str(), nullptr)) << p;
  for (const auto& [k, v] : tags)
    EXPECT_TRUE(gexiv2_metadata_try_set_tag_string(m, k.c_str(), v.c_str(), nullptr)) << k;
  EXPECT_TRUE(gexiv2_metadata_save_file(m, p.c_str(), nullptr)) << p;
  g_object_unref(m);
}

TEST(IngestCommands, PixelSizesComeWithThePhotosAndASyncFillsThoseMissing) {
  TempDir home("korvel-ingest-home"), work("korvel-ingest-work");
  KorvelServer k(home.path());
  EventStream events(k);
  ASSERT_TRUE(k.up() && events.connected());
  const fs::path card = work / "card", library = work / "library";
  write_jpeg(card / "wide.jpg", 64, 40);
  write_jpeg(card / "sub" / "tall.jpg", 24, 70);
  fs::create_directories(card);
  // Camera files: EXIF and header agree; an iPhone HEIC, shown upright in
  // portrait (its boxes crop and turn the coded 4032x3024 frame); a TIFF.
  fs::copy_file(testing_support::photos_dir() / "jpg" / "Canon_40D.jpg", card / "Canon_40D.jpg");
  fs::copy_file(testing_support::photos_dir() / "heic" / "IMG_5195.HEIC", card / "IMG_5195.HEIC");
  fs::copy_file(testing_support::photos_dir() / "tiff" / "Arbitro.tiff", card / "Arbitro.tiff");
  testing_support::write_file(card / "broken.jpg", "no picture in here");
  std::map<std::string, std::string> expected = {{"wide.jpg", "64x40"},       {"tall.jpg", "24x70"},
                                                 {"Canon_40D.jpg", "100x68"}, {"IMG_5195.HEIC", "2566x3313"},
                                                 {"Arbitro.tiff", "174x38"},  {"broken.jpg", "0x0"}};
  // The size as the photo is shown: an EXIF orientation of 5 to 8 turns it
  // by a quarter; a HEIC turns by its rotation box.
  for (int orientation : {1, 3, 5, 6, 7, 8}) {
    const std::string name = "turned-" + std::to_string(orientation) + ".jpg";
    write_jpeg(card / name, 40, 24);
    set_exif_tags(card / name, {{"Exif.Image.Orientation", std::to_string(orientation)}});
    expected[name] = orientation >= 5 ? "24x40" : "40x24";
  }
  std::string heic = bytes_of(testing_support::photos_dir() / "heic" / "IMG_5195.HEIC");
  const size_t irot = heic.find("irot");
  ASSERT_NE(irot, std::string::npos);
  heic[irot + 4] = 1;  // a quarter turn anticlockwise
  testing_support::write_file(card / "turned.heic", heic);
  expected["turned.heic"] = "3313x2566";

  EXPECT_EQ(k.call("ingest_images", {{"ingestSettings", request("copy", card, library)}}), Json({{"ok", nullptr}}));
  ASSERT_TRUE(events.wait_until([&] { return final_event_seen(events, 1); }));
  EXPECT_EQ(pixel_sizes(k, library), expected);

  // A folder listed from the disk.
  const fs::path loose = work / "loose";
  write_jpeg(loose / "listed.jpg", 31, 17);
  Json listed = k.call("get_dir_images", testing_support::dir_images(loose));
  ASSERT_EQ(listed["ok"].size(), 1u) << listed;
  EXPECT_EQ(listed["ok"][0]["file_width"], 31);
  EXPECT_EQ(listed["ok"][0]["file_height"], 17);

  // Images of a catalog from before: their sizes are unknown (and one has
  // half a size) until the folder is synchronised, with a new photo beside.
  fs::path catalog_file;
  for (auto& e : fs::recursive_directory_iterator(home.path()))
    if (e.path().filename() == "korvel_database.db") catalog_file = e.path();
  db::ConnectOptions o;
  o.path = catalog_file.string();
  auto conn = db::Connection::open(o);
  ASSERT_TRUE(conn.ok()) << conn.error().display;
  ASSERT_TRUE(conn->execute(db::Query("UPDATE image SET file_width = 0, file_height = 0")).ok());
  ASSERT_TRUE(conn->execute(db::Query("UPDATE image SET file_width = 64, file_height = NULL WHERE library_file_id = "
                                      "(SELECT id FROM library_file WHERE original_file_name = 'wide.jpg')"))
                  .ok());
  write_jpeg(library / "new" / "late.jpg", 50, 30);
  EXPECT_EQ(k.call("sync_folder_images_with_file_system", {{"folderPath", library.string()}}), Json({{"ok", nullptr}}));
  auto want = expected;
  want["late.jpg"] = "50x30";
  EXPECT_EQ(pixel_sizes(k, library), want);
  // Only the synchronised folder's images: the listed one elsewhere waits.
  EXPECT_EQ(pixel_sizes(k, loose), (std::map<std::string, std::string>{{"listed.jpg", "0x0"}}));
}

// Cameras pad their texts with blanks ("RICOH      "), which the file keeps:
// the catalog keeps them without, so that one make is one value of the
// column browser.
TEST(IngestCommands, CameraTextsEnterTheCatalogWithoutTheirPadding) {
  TempDir home("korvel-ingest-home"), work("korvel-ingest-work");
  KorvelServer k(home.path());
  EventStream events(k);
  ASSERT_TRUE(k.up() && events.connected());
  const fs::path card = work / "card";
  write_jpeg(card / "padded.jpg", 16, 16, 1);
  write_jpeg(card / "plain.jpg", 16, 16, 2);
  set_exif_tags(card / "padded.jpg", {{"Exif.Image.Make", "RICOH      "}, {"Exif.Image.Model", "  GR III  "}});
  set_exif_tags(card / "plain.jpg", {{"Exif.Image.Make", "RICOH"}});
  ASSERT_EQ(k.call("ingest_images", {{"ingestSettings", request("add", card, {})}}), Json({{"ok", nullptr}}));
  ASSERT_TRUE(events.wait_until([&] { return final_event_seen(events, 1); }));
  Json makes = k.call("get_column_values",
                      {{"path", card.string()}, {"column", "exif.camera_make"}, {"metadataFilters", Json::array()}});
  EXPECT_EQ(makes, Json({{"ok", Json::array({Json({{"value", "RICOH"}, {"count", 2}})})}}));
  Json images = k.call("get_catalog_dir_images", {{"dirPath", card.string()},
                                                  {"sortOption", "name"},
                                                  {"sortOrder", "asc"},
                                                  {"filters", testing_support::no_filters()}});
  ASSERT_EQ(images["ok"].size(), 2u) << images;
  ASSERT_EQ(images["ok"][0]["original_file_name"], "padded.jpg");
  Json metadata = k.call("get_metadata", {{"imageId", images["ok"][0]["id"]}});
  EXPECT_EQ(metadata["ok"][0]["camera_make"], "RICOH") << metadata;
  EXPECT_EQ(metadata["ok"][0]["camera_model"], "GR III") << metadata;
}

// A catalog folder whose images were all deleted still goes, and only it:
// no vector is touched and the folder beside it keeps its images.
TEST(IngestCommands, RemovingAFolderLeftEmptyTakesOnlyItsRow) {
  TempDir home("korvel-ingest-home"), work("korvel-ingest-work");
  KorvelServer k(home.path());
  ASSERT_TRUE(k.up());
  const fs::path emptied = work / "emptied", kept = work / "kept";
  for (int i = 0; i < 2; ++i) {
    write_jpeg(emptied / ("IMG_" + std::to_string(i) + ".jpg"), 16, 16, i);
    write_jpeg(kept / ("IMG_" + std::to_string(i) + ".jpg"), 16, 16, 10 + i);
  }
  for (const auto& folder : {emptied, kept})
    ASSERT_EQ(k.call("ingest_images", {{"ingestSettings", request("add", folder, {})}}), Json({{"ok", nullptr}}));
  ASSERT_EQ(catalog_count(k, emptied), 2u);
  Json listed = k.call("get_catalog_dir_images", {{"dirPath", emptied.string()},
                                                  {"sortOption", "name"},
                                                  {"sortOrder", "asc"},
                                                  {"filters", testing_support::no_filters()}});
  Json ids = Json::array();
  for (const auto& image : listed["ok"]) ids.push_back(image["id"]);
  ASSERT_EQ(k.call("delete_images", {{"imageIds", ids}}).contains("ok"), true);
  ASSERT_EQ(catalog_count(k, emptied), 0u);

  EXPECT_EQ(k.call("remove_folder_from_catalog", {{"folderPath", emptied.string()}}), Json({{"ok", nullptr}}));
  Json again = k.call("remove_folder_from_catalog", {{"folderPath", emptied.string()}});
  ASSERT_TRUE(again.contains("err")) << again;
  EXPECT_EQ(again["err"].get<std::string>().rfind("Error removing folder from catalog ", 0), 0u) << again;
  EXPECT_EQ(catalog_count(k, kept), 2u);
  EXPECT_TRUE(fs::exists(kept / "IMG_0.jpg"));
}

TEST(IngestCommands, CancelAnswersAndTruncatesNothing) {
  TempDir home("korvel-ingest-home"), work("korvel-ingest-work");
  KorvelServer k(home.path());
  EventStream events(k);
  ASSERT_TRUE(k.up() && events.connected());
  const fs::path card = work / "card", library = work / "library";
  const int n = 1000;
  for (int i = 0; i < n; ++i)
    write_jpeg(card / ("d" + std::to_string(i % 5)) / ("IMG_" + std::to_string(i) + ".jpg"), 16, 16, i);
  Json answer;
  std::thread call([&] { answer = k.call("ingest_images", {{"ingestSettings", request("copy", card, library)}}); });
  // Cancel as soon as the ingest has begun (its first event).
  ASSERT_TRUE(events.wait_until([&] { return !events.payloads("ingest-progress").empty(); }));
  k.send_event("cancel-ingest");
  call.join();
  EXPECT_EQ(answer, Json({{"ok", nullptr}}));
  ASSERT_TRUE(events.wait_until([&] { return final_event_seen(events, 1); }));
  EXPECT_EQ(events.payloads("ingest-progress").back(), Json::array({Json::array(), 100.0}));
  size_t results = result_count(events);
  EXPECT_LT(results, static_cast<size_t>(n));
  size_t copied = 0;  // none when the cancel came before the first file
  if (fs::exists(library)) {
    for (auto& e : fs::recursive_directory_iterator(library)) {
      if (!e.is_regular_file()) continue;
      ++copied;
      EXPECT_EQ(bytes_of(e.path()), bytes_of(card / e.path().lexically_relative(library))) << e.path();
    }
  }
  EXPECT_EQ(copied, results);
}

// A move from a write-protected card on another file system: every photo
// is copied and counts as moved, the card keeps every photo, and the log
// says why each stayed.
TEST(IngestCommands, MoveFromAWriteProtectedCardCountsAsDoneAndKeepsTheCard) {
  TempDir home("korvel-ingest-home"), work("korvel-ingest-work");
  ingest_testing::ShmDir shm;
  if (!shm.usable_against(work.path())) GTEST_SKIP() << "/dev/shm is not another file system here";
  ServeOptions options;
  options.env["KORVEL_LOG"] = "Korvel::ingest=warn";
  if (::geteuid() == 0) {
    // Root removes files whatever the folder's mode: the server runs as
    // nobody.
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "no setpriv to run the server unprivileged";
    const fs::path binary = testing_support::korvel_binary();
    if (ingest_testing::in_child([&] { return ::access(binary.c_str(), X_OK) == 0; }, true) != 0)
      GTEST_SKIP() << "an unprivileged user cannot run " << binary;
    options.program = "/usr/bin/setpriv";
    options.args = {"--reuid=65534", "--regid=65534", "--clear-groups", testing_support::korvel_binary().string(),
                    "--serve"};
  }
  const fs::path card = shm.path() / "card", library = work / "library";
  std::map<std::string, std::string> photos;  // relative path -> bytes
  const int n = static_cast<int>(ingest::kPlaceGroup) + 6;
  for (int i = 0; i < n; ++i) {
    fs::path rel = fs::path(i % 2 ? "100CANON" : "101CANON") / ("IMG_" + std::to_string(i) + ".jpg");
    write_jpeg(card / rel, 16, 16, i);
    photos[rel.string()] = bytes_of(card / rel);
  }
  const auto read_only = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read | fs::perms::group_exec |
                         fs::perms::others_read | fs::perms::others_exec;
  for (const fs::path& folder : {home.path(), work.path()}) fs::permissions(folder, fs::perms::all);
  fs::permissions(shm.path(), read_only);
  for (const fs::path& folder : {card, card / "100CANON", card / "101CANON"}) fs::permissions(folder, read_only);

  KorvelServer k(home.path(), options);
  EventStream events(k);
  ASSERT_TRUE(k.up() && events.connected()) << k.first_line;
  EXPECT_EQ(k.call("ingest_images", {{"ingestSettings", request("move", card, library)}}), Json({{"ok", nullptr}}));
  ASSERT_TRUE(events.wait_until([&] { return final_event_seen(events, 1); }));
  size_t ok = 0;
  for (const auto& e : events.payloads("ingest-progress"))
    for (const auto& r : e[0]) ok += r.contains("Ok");
  EXPECT_EQ(ok, photos.size());
  for (const auto& [rel, bytes] : photos) {
    EXPECT_EQ(bytes_of(card / rel), bytes) << rel;
    EXPECT_EQ(bytes_of(library / rel), bytes) << rel;
  }
  EXPECT_EQ(catalog_count(k, library), photos.size());
  k.kill();
  const std::string log = k.process().stderr_text();
  size_t kept = 0;
  for (size_t at = 0;
       (at = log.find("but could not remove the source: Permission denied (os error 13)", at)) != std::string::npos;
       ++at)
    ++kept;
  EXPECT_EQ(kept, photos.size()) << log.substr(0, 2000);
  fs::permissions(shm.path(), fs::perms::all);
  for (const fs::path& folder : {card, card / "100CANON", card / "101CANON"}) fs::permissions(folder, fs::perms::all);
}

// The rows of the catalog file of a data home: (image path, source path).
std::vector<std::pair<std::string, std::string>> library_rows(const fs::path& home) {
  fs::path catalog_file;
  for (auto& e : fs::recursive_directory_iterator(home))
    if (e.path().filename() == "korvel_database.db") catalog_file = e.path();
  db::ConnectOptions o;
  o.path = catalog_file.string();
  auto conn = db::Connection::open(o);
  EXPECT_TRUE(conn.ok()) << conn.error().display;
  if (!conn.ok()) return {};
  auto rows = conn->fetch_all(
      db::Query("select l.image_path, l.source_image_path from library_file l join image i on i.library_file_id = l.id "
                "order by l.image_path"));
  EXPECT_TRUE(rows.ok()) << rows.error().display;
  std::vector<std::pair<std::string, std::string>> out;
  if (rows.ok())
    for (const auto& r : *rows) out.emplace_back(*r.text("image_path"), *r.text("source_image_path"));
  return out;
}

TEST(IngestCommands, KilledMidMoveLosesNoPhoto) {
  TempDir home("korvel-ingest-home"), work("korvel-ingest-work");
  ingest_testing::ShmDir shm;
  if (!shm.usable_against(work.path())) GTEST_SKIP() << "/dev/shm is not another file system here";
  const fs::path card = shm.path() / "card", library = work / "library";
  std::map<std::string, std::string> photos;  // relative path -> bytes
  // Several groups of copies per worker: a move from another file system
  // removes a group's sources once the group is flushed, so the kill comes
  // after some sources went and while other copies are on their way.
  const int n = 3 * static_cast<int>(ingest::kPlaceGroup) + 20;
  for (int i = 0; i < n; ++i) {
    fs::path rel = fs::path(i % 2 ? "100CANON" : "101CANON") / ("IMG_" + std::to_string(i) + ".jpg");
    write_jpeg(card / rel, 600 + 20 * (i % 7), 400, i);
    photos[rel.string()] = bytes_of(card / rel);
  }
  {
    KorvelServer k(home.path());
    EventStream events(k);
    ASSERT_TRUE(k.up() && events.connected());
    std::thread call([&] { (void)k.call("ingest_images", {{"ingestSettings", request("move", card, library)}}); });
    // Kill once some photos have been moved (their sources gone).
    bool started = events.wait_until([&] {
      size_t left = 0;
      for (const auto& entry : photos) left += fs::exists(card / entry.first);
      return left < photos.size();
    });
    ::kill(k.pid(), SIGKILL);
    k.kill();
    call.join();
    ASSERT_TRUE(started);
  }
  size_t moved = 0;
  for (const auto& [rel, bytes] : photos) {
    bool at_source = fs::exists(card / rel) && bytes_of(card / rel) == bytes;
    bool at_target = fs::exists(library / rel) && bytes_of(library / rel) == bytes;
    EXPECT_TRUE(at_source || at_target) << rel;
    moved += !at_source;
  }
  EXPECT_GT(moved, 0u);
  // The catalog holds whole files only: each file row has its image, exif
  // and iptc rows, however far the last batch had come.
  fs::path catalog_file;
  for (auto& e : fs::recursive_directory_iterator(home.path()))
    if (e.path().filename() == "korvel_database.db") catalog_file = e.path();
  ASSERT_FALSE(catalog_file.empty());
  db::ConnectOptions o;
  o.path = catalog_file.string();
  auto conn = db::Connection::open(o);
  ASSERT_TRUE(conn.ok()) << conn.error().display;
  auto half = conn->fetch_one(db::Query(
      "select count(*) from library_file l left join image i on i.library_file_id = l.id left join exif e on "
      "e.image_id = i.id left join iptc p on p.image_id = i.id where i.id is null or e.id is null or p.id is null"));
  ASSERT_TRUE(half.ok()) << half.error().display;
  EXPECT_EQ(half->i64_at(0).value(), 0);

  // Started again, the same ingest leaves every photo in the library and in
  // the catalog exactly once, those whose sources went before the kill
  // included.
  KorvelServer k(home.path());
  EventStream events(k);
  ASSERT_TRUE(k.up() && events.connected());
  EXPECT_EQ(k.call("ingest_images", {{"ingestSettings", request("move", card, library)}}), Json({{"ok", nullptr}}));
  ASSERT_TRUE(events.wait_until([&] { return final_event_seen(events, 1); }));
  std::vector<std::pair<std::string, std::string>> expected;
  for (const auto& [rel, bytes] : photos) {
    EXPECT_FALSE(fs::exists(card / rel)) << rel;
    EXPECT_TRUE(bytes_of(library / rel) == bytes) << rel;
    expected.emplace_back((library / rel).string(), (card / rel).string());
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(library_rows(home.path()), expected);
}

// Photos whose names (or folders' names) are not UTF-8 cannot enter the
// catalog: each gets a failed result that names it byte for byte and stays
// on the card, so that N photos give N results and a moved card is not
// taken as emptied.
TEST(IngestCommands, PhotosWhoseNamesAreNotTextFailByNameAndStay) {
  TempDir home("korvel-ingest-home"), work("korvel-ingest-work");
  KorvelServer k(home.path());
  EventStream events(k);
  ASSERT_TRUE(k.up() && events.connected());
  const fs::path card = work / "card", library = work / "library";
  for (int i = 0; i < 3; ++i) write_jpeg(card / ("IMG_" + std::to_string(i) + ".jpg"), 16, 16, i);
  const fs::path odd_file = card / "IMG_\xff.jpg", odd_folder_file = card / "D\xe9sert" / "IMG_9.jpg";
  write_jpeg(odd_file, 16, 16, 7);
  write_jpeg(odd_folder_file, 16, 16, 9);
  const std::string odd_bytes = bytes_of(odd_file), odd_folder_bytes = bytes_of(odd_folder_file);

  EXPECT_EQ(k.call("ingest_images", {{"ingestSettings", request("move", card, library)}}), Json({{"ok", nullptr}}));
  ASSERT_TRUE(events.wait_until([&] { return final_event_seen(events, 1); }));
  size_t ok = 0;
  std::multiset<std::string> failures;
  for (const auto& e : events.payloads("ingest-progress"))
    for (const auto& r : e[0]) {
      if (r.contains("Ok")) ++ok;
      else failures.insert(r["Err"]["msg"].get<std::string>());
    }
  EXPECT_EQ(ok, 3u);
  const std::string tail = ": its path is not valid UTF-8; the file was left where it is";
  EXPECT_EQ(failures,
            (std::multiset<std::string>{"Error ingesting file \"" + (card / "IMG_\\xff.jpg").string() + "\"" + tail,
                                        "Error ingesting file \"" + (card / "D\\xe9sert" / "IMG_9.jpg").string() +
                                            "\"" + tail}));
  EXPECT_EQ(bytes_of(odd_file), odd_bytes);
  EXPECT_EQ(bytes_of(odd_folder_file), odd_folder_bytes);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(fs::exists(card / ("IMG_" + std::to_string(i) + ".jpg")));
    EXPECT_TRUE(fs::exists(library / ("IMG_" + std::to_string(i) + ".jpg")));
  }
  EXPECT_EQ(catalog_count(k, library), 3u);
}

// A server that sees the destination as a file system without unnamed
// files (FAT memory cards, some network shares) writes each photo under a
// hidden temporary first: photos named with up to all the 255 bytes a file
// system takes are copied all the same, and no temporary is left.
TEST(IngestCommands, LongNamesAreCopiedWhereFilesCannotBeUnnamed) {
  TempDir home("korvel-ingest-home"), work("korvel-ingest-work");
  const fs::path card = work / "card", library = work / "library";
  const std::vector<std::string> names = {"IMG_0001.JPG", std::string(217, 'a') + ".jpg",
                                          std::string(251, 'b') + ".jpg"};
  std::map<std::string, std::string> photos;
  for (size_t i = 0; i < names.size(); ++i) {
    write_jpeg(card / names[i], 16, 16, static_cast<uint32_t>(i));
    photos[names[i]] = bytes_of(card / names[i]);
  }
  std::unique_ptr<KorvelServer> k;
  std::string skipped;
  // The filter holds for the thread that sets it and the processes it starts.
  std::thread([&] {
    skipped = testing_support::refuse_unnamed_files_in_this_thread();
    if (skipped.empty()) k = std::make_unique<KorvelServer>(home.path());
  }).join();
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  EventStream events(*k);
  ASSERT_TRUE(k->up() && events.connected());
  EXPECT_EQ(k->call("ingest_images", {{"ingestSettings", request("copy", card, library)}}), Json({{"ok", nullptr}}));
  ASSERT_TRUE(events.wait_until([&] { return final_event_seen(events, 1); }));
  std::vector<std::string> errors;
  for (const auto& e : events.payloads("ingest-progress"))
    for (const auto& r : e[0])
      if (!r.contains("Ok")) errors.push_back(r.dump());
  EXPECT_EQ(errors, std::vector<std::string>{});
  EXPECT_EQ(result_count(events), names.size());
  std::set<std::string> landed;  // every photo whole under its name, and nothing else
  for (const auto& e : fs::directory_iterator(library)) {
    const std::string name = e.path().filename().string();
    landed.insert(name);
    EXPECT_TRUE(photos.count(name) && bytes_of(e.path()) == photos[name]) << name;
  }
  EXPECT_EQ(landed.size(), names.size());
  EXPECT_EQ(catalog_count(*k, library), names.size());
}

// An ingest cut short after it placed photos but before their catalog rows
// were written (killed, or the catalog rows lost) can be run again: a
// target that already holds exactly the photo is taken as placed and gets
// its row, and a move's source then goes, when it is still there. A target
// that holds another photo still fails the file, and both stay.
TEST(IngestCommands, AnIngestCutShortCanBeRunAgain) {
  TempDir home("korvel-ingest-home"), work("korvel-ingest-work");
  KorvelServer k(home.path());
  EventStream events(k);
  ASSERT_TRUE(k.up() && events.connected());
  size_t ingests = 0;
  // The results of one ingest by the file name of the source: the target's
  // name, or the failure.
  auto ingest = [&](const std::string& type, const fs::path& card, const fs::path& library) {
    const size_t from = events.payloads("ingest-progress").size();
    EXPECT_EQ(k.call("ingest_images", {{"ingestSettings", request(type, card, library, "oneFolder")}}),
              Json({{"ok", nullptr}}));
    ++ingests;
    EXPECT_TRUE(events.wait_until([&] { return final_event_seen(events, ingests); }));
    std::map<std::string, std::string> out;
    const auto progress = events.payloads("ingest-progress");
    for (size_t e = from; e < progress.size(); ++e)
      for (const auto& r : progress[e][0]) {
        if (r.contains("Ok")) {
          const std::string name = fs::path(r["Ok"][1].get<std::string>()).filename().string();
          out[name] = "placed";
        } else {
          out[fs::path(r["Err"]["image_path"].get<std::string>()).filename().string()] = r["Err"]["msg"];
        }
      }
    return out;
  };
  const std::string taken = "Error moving file \"Error moving file File exists (os error 17)\"";

  {
    SCOPED_TRACE("copy");
    const fs::path card = work / "card-copy", library = work / "library-copy";
    for (int i = 0; i < 3; ++i) write_jpeg(card / ("IMG_" + std::to_string(i) + ".jpg"), 16, 16, i);
    ASSERT_EQ(ingest("copy", card, library).size(), 3u);
    // The files stay, their rows go: what a copy killed before its rows
    // leaves.
    ASSERT_EQ(k.call("remove_folder_from_catalog", {{"folderPath", library.string()}}), Json({{"ok", nullptr}}));
    ASSERT_EQ(catalog_count(k, library), 0u);
    write_jpeg(card / "IMG_3.jpg", 16, 16, 3);
    write_jpeg(library / "IMG_3.jpg", 16, 16, 33);  // another photo of that name
    const std::string other = bytes_of(library / "IMG_3.jpg");
    const auto again = ingest("copy", card, library);
    EXPECT_EQ(again, (std::map<std::string, std::string>{{"IMG_0.jpg", "placed"},
                                                         {"IMG_1.jpg", "placed"},
                                                         {"IMG_2.jpg", "placed"},
                                                         {"IMG_3.jpg",
                                                          "Error copying file \"Error moving file File "
                                                          "exists (os error 17)\""}}));
    EXPECT_EQ(catalog_count(k, library), 3u);
    for (int i = 0; i < 3; ++i) {
      const std::string name = "IMG_" + std::to_string(i) + ".jpg";
      EXPECT_EQ(bytes_of(library / name), bytes_of(card / name)) << name;
    }
    EXPECT_EQ(bytes_of(library / "IMG_3.jpg"), other);
  }
  {
    SCOPED_TRACE("move");
    const fs::path card = work / "card-move", library = work / "library-move";
    std::map<std::string, std::string> photos;
    for (int i = 0; i < 4; ++i) {
      const std::string name = "IMG_" + std::to_string(i) + ".jpg";
      write_jpeg(card / name, 16, 16, 10 + i);
      photos[name] = bytes_of(card / name);
    }
    fs::create_directories(library);
    // IMG_0: copied from another disk, its source not yet removed; IMG_1:
    // linked, its old name not yet removed; IMG_2: another photo of that
    // name; IMG_3: not reached.
    fs::copy_file(card / "IMG_0.jpg", library / "IMG_0.jpg");
    fs::create_hard_link(card / "IMG_1.jpg", library / "IMG_1.jpg");
    write_jpeg(library / "IMG_2.jpg", 16, 16, 99);
    const std::string other = bytes_of(library / "IMG_2.jpg");
    const auto again = ingest("move", card, library);
    EXPECT_EQ(again,
              (std::map<std::string, std::string>{
                  {"IMG_0.jpg", "placed"}, {"IMG_1.jpg", "placed"}, {"IMG_2.jpg", taken}, {"IMG_3.jpg", "placed"}}));
    EXPECT_EQ(catalog_count(k, library), 3u);
    for (const char* name : {"IMG_0.jpg", "IMG_1.jpg", "IMG_3.jpg"}) {
      EXPECT_FALSE(fs::exists(card / name)) << name;
      EXPECT_EQ(bytes_of(library / name), photos[name]) << name;
    }
    EXPECT_EQ(bytes_of(card / "IMG_2.jpg"), photos["IMG_2.jpg"]);
    EXPECT_EQ(bytes_of(library / "IMG_2.jpg"), other);
  }
}

bool hold_step(const KorvelServer& k, const std::string& step, bool held) {
  auto res = k.client().Post("/test/hold", k.auth(), Json({{"step", step}, {"held", held}}).dump(), "application/json");
  return res && res->status == 200;
}

// A move ingest cut short after it moved a photo, before the photo's row
// was written (killed, or ended by SIGTERM): after a restart, the same
// ingest again leaves every photo of the card in the catalog exactly once,
// those moved before the end included. The ingest is held still after its
// first photo (a test route), so the end certainly comes between the move
// and the row. The moved photos get their rows at the next start, or
// before the next ingest, whichever comes first.
TEST(IngestCommands, AMoveCutShortLeavesNoPhotoOutOfTheCatalog) {
  for (int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(sig == SIGKILL ? "SIGKILL" : "SIGTERM");
    TempDir home("korvel-ingest-home"), work("korvel-ingest-work");
    const fs::path card = work / "card", library = work / "library";
    std::map<std::string, std::string> photos;  // relative path -> bytes
    for (int i = 0; i < 30; ++i) {
      const fs::path rel = fs::path(i % 3 ? "100CANON" : "101CANON") / ("IMG_" + std::to_string(i) + ".jpg");
      write_jpeg(card / rel, 16, 16, i);
      photos[rel.string()] = bytes_of(card / rel);
    }
    auto on_card = [&] {
      size_t n = 0;
      for (const auto& entry : photos) n += fs::exists(card / entry.first);
      return n;
    };
    ServeOptions options;
    options.env["KORVEL_TEST_HOOKS"] = "1";
    {
      KorvelServer k(home.path(), options);
      EventStream events(k);
      ASSERT_TRUE(k.up() && events.connected());
      ASSERT_TRUE(hold_step(k, "ingest", true));
      std::thread call([&] { (void)k.call("ingest_images", {{"ingestSettings", request("move", card, library)}}); });
      const bool moved = events.wait_until([&] { return on_card() < photos.size(); }, 240s);
      ::kill(k.pid(), sig);
      EXPECT_TRUE(k.process().wait(240s).has_value());
      k.kill();
      call.join();
      ASSERT_TRUE(moved);
    }
    ASSERT_LT(on_card(), photos.size());
    EXPECT_EQ(library_rows(home.path()).size(), 0u) << "the cut took place before any row was written";

    const size_t moved = photos.size() - on_card();

    KorvelServer k(home.path(), options);
    EventStream events(k);
    ASSERT_TRUE(k.up() && events.connected());
    // The start enters the photos moved before the end by itself; the
    // ingest run at once (the other case) finishes them first.
    if (sig == SIGKILL) {
      EXPECT_TRUE(events.wait_until([&] { return library_rows(home.path()).size() == moved; }, 240s));
    }
    EXPECT_EQ(k.call("ingest_images", {{"ingestSettings", request("move", card, library)}}), Json({{"ok", nullptr}}));
    ASSERT_TRUE(events.wait_until([&] { return final_event_seen(events, 1); }));
    std::vector<std::pair<std::string, std::string>> expected;
    for (const auto& [rel, bytes] : photos) {
      EXPECT_FALSE(fs::exists(card / rel)) << rel;
      EXPECT_TRUE(bytes_of(library / rel) == bytes) << rel;
      expected.emplace_back((library / rel).string(), (card / rel).string());
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(library_rows(home.path()), expected);
    EXPECT_EQ(catalog_count(k, library), photos.size());
    // Nothing is left to finish: no journal stays behind.
    EXPECT_TRUE(fs::is_empty(k.data_dir() / "ingest-moves"));
  }
}

// How often `needle` is in the program's log, once it is there `times`
// times (or the wait ended).
size_t wait_for_log(KorvelServer& k, const std::string& needle, size_t times = 1) {
  const auto until = std::chrono::steady_clock::now() + 240s;
  for (;;) {
    const std::string log = k.process().stderr_text();
    size_t found = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++found;
    if (found >= times || std::chrono::steady_clock::now() > until) return found;
    std::this_thread::sleep_for(20ms);
  }
}

std::vector<fs::path> journals_in(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// A move cut short while the library's folder is not there at the next
// start (a drive not connected): the journal is kept at that start and at
// the start of another ingest, the log says what waits and why, and once
// the folder is back the next start enters every moved photo, each once.
TEST(IngestCommands, AMoveCutShortWaitsForTheLibraryToComeBack) {
  TempDir home("korvel-ingest-home"), work("korvel-ingest-work");
  const fs::path card = work / "card", library = work / "library", away = work / "library-away";
  std::map<std::string, std::string> photos;  // relative path -> bytes
  for (int i = 0; i < 30; ++i) {
    const fs::path rel = fs::path(i % 3 ? "100CANON" : "101CANON") / ("IMG_" + std::to_string(i) + ".jpg");
    write_jpeg(card / rel, 16, 16, i);
    photos[rel.string()] = bytes_of(card / rel);
  }
  auto on_card = [&] {
    size_t n = 0;
    for (const auto& entry : photos) n += fs::exists(card / entry.first);
    return n;
  };
  ServeOptions options;
  options.env = {{"KORVEL_TEST_HOOKS", "1"}, {"KORVEL_LOG", "Korvel::ingest=warn"}};
  {
    KorvelServer k(home.path(), options);
    EventStream events(k);
    ASSERT_TRUE(k.up() && events.connected());
    ASSERT_TRUE(hold_step(k, "ingest", true));
    std::thread call([&] { (void)k.call("ingest_images", {{"ingestSettings", request("move", card, library)}}); });
    const bool moved = events.wait_until([&] { return on_card() < photos.size(); }, 240s);
    k.kill();
    call.join();
    ASSERT_TRUE(moved);
  }
  const size_t moved = photos.size() - on_card();
  ASSERT_EQ(library_rows(home.path()).size(), 0u) << "the cut took place before any row was written";
  const auto journals = journals_in(home / "in.dravel.korvel" / "ingest-moves");
  ASSERT_EQ(journals.size(), 1u);

  fs::rename(library, away);
  {
    KorvelServer k(home.path(), options);
    EventStream events(k);
    ASSERT_TRUE(k.up() && events.connected());
    const std::string waits = "The ingest journal " + utils::debug_quoted(journals[0].string()) +
                              " is kept until what it names can be looked at: " + std::to_string(moved) +
                              (moved == 1 ? " item waits: \"" : " items wait: \"") + library.string() + "/";
    EXPECT_EQ(wait_for_log(k, waits), 1u) << k.process().stderr_text();
    EXPECT_EQ(wait_for_log(k, "(the folder \"" + library.string() + "/10"), 1u) << k.process().stderr_text();
    // Another ingest (a copy of another card) finishes journals first: this
    // one still waits.
    write_jpeg(work / "other" / "IMG_x.jpg", 16, 16, 99);
    EXPECT_EQ(k.call("ingest_images", {{"ingestSettings", request("copy", work / "other", work / "copies")}}),
              Json({{"ok", nullptr}}));
    ASSERT_TRUE(events.wait_until([&] { return final_event_seen(events, 1); }));
    EXPECT_EQ(wait_for_log(k, waits, 2), 2u) << k.process().stderr_text();
    EXPECT_EQ(journals_in(home / "in.dravel.korvel" / "ingest-moves"), journals);
  }
  EXPECT_EQ(library_rows(home.path()).size(), 1u) << "the copy only";

  fs::rename(away, library);
  KorvelServer k(home.path(), options);
  EventStream events(k);
  ASSERT_TRUE(k.up() && events.connected());
  EXPECT_TRUE(events.wait_until([&] { return library_rows(home.path()).size() == moved + 1; }, 240s));
  EXPECT_TRUE(events.wait_until([&] { return journals_in(home / "in.dravel.korvel" / "ingest-moves").empty(); }));
  EXPECT_EQ(k.call("ingest_images", {{"ingestSettings", request("move", card, library)}}), Json({{"ok", nullptr}}));
  ASSERT_TRUE(events.wait_until([&] { return final_event_seen(events, 1); }));
  std::vector<std::pair<std::string, std::string>> expected{
      {(work / "copies" / "IMG_x.jpg").string(), (work / "other" / "IMG_x.jpg").string()}};
  for (const auto& [rel, bytes] : photos) {
    EXPECT_FALSE(fs::exists(card / rel)) << rel;
    EXPECT_TRUE(bytes_of(library / rel) == bytes) << rel;
    expected.emplace_back((library / rel).string(), (card / rel).string());
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(library_rows(home.path()), expected);
}

// The file times of the catalog's rows: image path -> (created, modified).
std::map<std::string, std::pair<std::string, std::string>> library_times(const fs::path& home) {
  db::ConnectOptions o;
  o.path = (home / "in.dravel.korvel" / "korvel_database.db").string();
  auto conn = db::Connection::open(o);
  std::map<std::string, std::pair<std::string, std::string>> out;
  EXPECT_TRUE(conn.ok()) << conn.error().display;
  if (!conn.ok()) return out;
  auto rows = conn->fetch_all(
      db::Query("select l.image_path, l.file_created_time, l.file_modified_time from library_file l join image i on "
                "i.library_file_id = l.id"));
  EXPECT_TRUE(rows.ok()) << rows.error().display;
  if (rows.ok())
    for (const auto& r : *rows)
      out[*r.text("image_path")] = {*r.text("file_created_time"), *r.text("file_modified_time")};
  return out;
}

// Journals left by moves cut short, as the start finds them (photos in
// the library, gone from the card): one read whole gives each photo its
// row with the card file's times it records (a journal of an earlier
// build, without times, still reads); one that cannot be read whole (cut,
// one byte short, empty, unreadable) is set aside under a name of its own
// with its bytes, told in the log, and the moves that could be read from
// it are entered.
TEST(IngestCommands, JournalsThatCannotBeReadAreSetAsideAndWhatTheyHoldIsEntered) {
  TempDir work("korvel-ingest-work");
  const fs::path card = work / "card";
  fs::create_directories(card);
  const std::string created = "2019-04-01T08:00:00.000Z", modified = "2019-04-02T09:30:00.000Z";
  struct Case {
    std::string name;
    size_t entered;  // of the 3 moves
    bool whole;
  };
  const std::vector<Case> cases = {
      {"whole", 3, true}, {"cut", 1, false}, {"one byte short", 3, false}, {"empty", 0, false}, {"a folder", 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home("korvel-ingest-home");
    const fs::path library = work / ("library " + c.name), journals = home / "in.dravel.korvel" / "ingest-moves";
    Json moves = Json::array();
    for (int i = 0; i < 3; ++i) {
      const fs::path to = library / ("IMG_" + std::to_string(i) + ".jpg");
      write_jpeg(to, 16, 16, static_cast<uint32_t>(i));
      Json entry = {(card / to.filename()).string(), to.string()};
      // The first is written as the build before wrote its moves.
      if (i > 0) {
        entry.push_back(created);
        entry.push_back(modified);
      }
      moves.push_back(entry);
    }
    std::string text = Json({{"moves", moves}}).dump();
    if (c.name == "cut") text = text.substr(0, text.find(card.string() + "/IMG_1") + 4);
    if (c.name == "one byte short") text.pop_back();
    if (c.name == "empty") text.clear();
    const fs::path journal = journals / "ingest-1-1-0.moves";
    fs::create_directories(journals);
    if (c.name == "a folder") fs::create_directories(journal);
    else testing_support::write_file(journal, text);

    ServeOptions options;
    options.env = {{"KORVEL_LOG", "Korvel::ingest=warn"}};
    KorvelServer k(home.path(), options);
    EventStream events(k);
    ASSERT_TRUE(k.up() && events.connected());
    // An ingest finishes what is left before it starts: its answer comes
    // after that.
    fs::create_directories(work / "nothing");
    EXPECT_EQ(k.call("ingest_images", {{"ingestSettings", request("move", work / "nothing", library)}}),
              Json({{"ok", nullptr}}));
    const auto times = library_times(home.path());
    EXPECT_EQ(times.size(), c.entered);
    for (int i = 1; i < static_cast<int>(c.entered); ++i) {
      const std::string path = (library / ("IMG_" + std::to_string(i) + ".jpg")).string();
      ASSERT_TRUE(times.count(path)) << path;
      EXPECT_EQ(times.at(path), std::make_pair(created, modified)) << "the card file's times";
    }
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(fs::exists(library / ("IMG_" + std::to_string(i) + ".jpg")));
    const fs::path aside = journals / "ingest-1-1-0.moves.unreadable";
    if (c.whole) {
      EXPECT_TRUE(journals_in(journals).empty());
      continue;
    }
    EXPECT_EQ(journals_in(journals), std::vector<fs::path>{aside}) << "nothing else is left";
    if (c.name == "a folder") EXPECT_TRUE(fs::is_directory(aside));
    else EXPECT_EQ(bytes_of(aside), text) << "kept as it was";
    const std::string log = k.process().stderr_text();
    EXPECT_NE(log.find("The ingest journal " + utils::debug_quoted(journal.string()) + " cannot be read ("),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("): it is kept as " + utils::debug_quoted(aside.string())), std::string::npos) << log;
  }
}

// A journal kept while the library's folder was not there does not enter,
// once the folder is back, the photos of a folder that was removed from
// the catalog meanwhile: they stay on disk where they are, and the log
// says so.
TEST(IngestCommands, AKeptJournalDoesNotEnterPhotosOfAFolderRemovedFromTheCatalog) {
  TempDir home("korvel-ingest-home"), work("korvel-ingest-work");
  const fs::path card = work / "card", library = work / "library", away = work / "library-away";
  const fs::path journals = home / "in.dravel.korvel" / "ingest-moves";
  ServeOptions options;
  options.env = {{"KORVEL_LOG", "Korvel::ingest=warn"}};
  write_jpeg(work / "first" / "IMG_first.jpg", 16, 16, 7);
  {
    // The library is a catalog folder.
    KorvelServer k(home.path(), options);
    EventStream events(k);
    ASSERT_TRUE(k.up() && events.connected());
    EXPECT_EQ(k.call("ingest_images", {{"ingestSettings", request("copy", work / "first", library)}}),
              Json({{"ok", nullptr}}));
    ASSERT_TRUE(events.wait_until([&] { return final_event_seen(events, 1); }));
    ASSERT_EQ(library_rows(home.path()).size(), 1u);
  }
  Json moves = Json::array();
  for (int i = 0; i < 2; ++i) {
    const fs::path to = library / "day" / ("IMG_" + std::to_string(i) + ".jpg");
    write_jpeg(to, 16, 16, static_cast<uint32_t>(i));
    moves.push_back({(card / to.filename()).string(), to.string()});
  }
  testing_support::write_file(journals / "ingest-1-1-0.moves", Json({{"moves", moves}}).dump());
  fs::create_directories(card);
  fs::rename(library, away);
  {
    KorvelServer k(home.path(), options);
    ASSERT_TRUE(k.up());
    EXPECT_EQ(wait_for_log(k, "is kept until what it names can be looked at: 2 items wait"), 1u)
        << k.process().stderr_text();
    EXPECT_EQ(k.call("remove_folder_from_catalog", {{"folderPath", library.string()}}), Json({{"ok", nullptr}}));
    EXPECT_EQ(wait_for_log(k, "2 photos that an ingest cut short had moved into " +
                                  utils::debug_quoted(library.string()) +
                                  " will not be entered into the catalog, since that folder was removed from it: "
                                  "they stay on disk where they are"),
              1u)
        << k.process().stderr_text();
  }
  fs::rename(away, library);
  KorvelServer k(home.path(), options);
  EventStream events(k);
  ASSERT_TRUE(k.up() && events.connected());
  fs::create_directories(work / "nothing");
  EXPECT_EQ(k.call("ingest_images", {{"ingestSettings", request("move", work / "nothing", library)}}),
            Json({{"ok", nullptr}}));
  EXPECT_EQ(library_rows(home.path()).size(), 0u);
  EXPECT_TRUE(journals_in(journals).empty());
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(fs::exists(library / "day" / ("IMG_" + std::to_string(i) + ".jpg")));
}

// A move of a card into a folder inside it, by original folders, run three
// times: the photos the first run brought there are catalog images, which
// stay where they are, with their rows and what was set on them; the runs
// after it move nothing and add no row.
TEST(IngestCommands, AMoveIntoAFolderInsideItsSourceMovesEachPhotoOnce) {
  TempDir home("korvel-ingest-home"), work("korvel-ingest-work");
  KorvelServer k(home.path());
  EventStream events(k);
  ASSERT_TRUE(k.up() && events.connected());
  const fs::path card = work / "card", library = card / "lib";
  const std::vector<std::string> rels = {"IMG_0.jpg", "IMG_1.jpg", "d1/IMG_2.jpg", "d1/IMG_3.jpg", "d1/d2/IMG_4.jpg"};
  std::map<std::string, std::string> photos;
  for (size_t i = 0; i < rels.size(); ++i) {
    write_jpeg(card / rels[i], 16, 16, static_cast<uint32_t>(i));
    photos[rels[i]] = bytes_of(card / rels[i]);
  }
  std::vector<std::pair<std::string, std::string>> expected;
  for (const auto& rel : rels) expected.emplace_back((library / rel).string(), (card / rel).string());
  std::sort(expected.begin(), expected.end());
  // The catalog image of IMG_0.jpg in the library.
  auto first_photo = [&] {
    Json images = k.call("get_catalog_dir_images", {{"dirPath", library.string()},
                                                    {"sortOption", "name"},
                                                    {"sortOrder", "asc"},
                                                    {"filters", testing_support::no_filters()}});
    for (const auto& im : images["ok"])
      if (im["image_path"] == (library / "IMG_0.jpg").string()) return im;
    return Json();
  };
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const size_t from = events.payloads("ingest-progress").size();
    EXPECT_EQ(k.call("ingest_images", {{"ingestSettings", request("move", card, library)}}), Json({{"ok", nullptr}}));
    ASSERT_TRUE(events.wait_until([&] { return final_event_seen(events, static_cast<size_t>(run)); }));
    size_t results = 0, duplicates = 0;
    const auto progress = events.payloads("ingest-progress");
    for (size_t e = from; e < progress.size(); ++e)
      for (const auto& r : progress[e][0]) {
        ++results;
        EXPECT_TRUE(r.contains("Ok")) << r;
        duplicates += r.value("duplicate", false);
      }
    EXPECT_EQ(results, rels.size());
    EXPECT_EQ(duplicates, run == 1 ? 0u : rels.size());
    EXPECT_FALSE(fs::exists(library / "lib"));
    for (const auto& [rel, bytes] : photos) EXPECT_TRUE(bytes_of(library / rel) == bytes) << rel;
    EXPECT_EQ(library_rows(home.path()), expected);
    if (run == 1) {
      // A rating and a keyword on the first photo.
      const Json image = first_photo();
      ASSERT_TRUE(image.is_object());
      ASSERT_EQ(k.call("update_image_rating", {{"imageId", image["id"]}, {"rating", 4}}), Json({{"ok", nullptr}}));
      const Json change = {{"imageId", image["id"]},
                           {"newTags", {"trip"}},
                           {"tagsToAdd", {"trip"}},
                           {"tagsToRemove", Json::array()},
                           {"autoGenerated", false}};
      ASSERT_EQ(k.call("update_tags", {{"tagChanges", {change}}}), Json({{"ok", nullptr}}));
    }
  }
  const Json image = first_photo();
  ASSERT_TRUE(image.is_object());
  EXPECT_EQ(image["rating"], 4);
  EXPECT_EQ(image["tags"], Json::array({"trip"}));
}

// The catalog images of `folder` and below, by path: (id, rating, flag,
// tags).
std::map<std::string, Json> marks_in(const KorvelServer& k, const fs::path& folder) {
  Json images = k.call("get_catalog_dir_images", {{"dirPath", folder.string()},
                                                  {"sortOption", "name"},
                                                  {"sortOrder", "asc"},
                                                  {"filters", testing_support::no_filters()}});
  std::map<std::string, Json> out;
  for (const auto& im : images["ok"])
    out[im["image_path"].get<std::string>()] = {im["id"], im["rating"], im["flag"], im["tags"]};
  return out;
}

// The folder row of each catalog file, by path: the path of its folder.
std::map<std::string, std::string> folder_of_rows(const fs::path& home) {
  fs::path catalog_file;
  for (auto& e : fs::recursive_directory_iterator(home))
    if (e.path().filename() == "korvel_database.db") catalog_file = e.path();
  db::ConnectOptions o;
  o.path = catalog_file.string();
  auto conn = db::Connection::open(o);
  EXPECT_TRUE(conn.ok()) << conn.error().display;
  std::map<std::string, std::string> out;
  if (!conn.ok()) return out;
  auto rows = conn->fetch_all(db::Query(
      "select l.image_path, coalesce(f.path, '') from library_file l left join folder f on f.id = l.folder_id"));
  EXPECT_TRUE(rows.ok()) << rows.error().display;
  if (rows.ok())
    for (const auto& r : *rows) out[*r.text_at(0)] = *r.text_at(1);
  return out;
}

// Lists the card (its listing enters its photos at their card paths) and
// sets a rating, a flag and a keyword on each; returns the marks by the
// photo's path relative to the card.
std::map<std::string, Json> look_at_and_mark(const KorvelServer& k, const fs::path& card) {
  Json listed = k.call("get_dir_images", testing_support::dir_images(card, true));
  EXPECT_TRUE(listed.contains("ok")) << listed.dump().substr(0, 300);
  std::map<std::string, Json> out;
  uint32_t n = 0;
  for (const auto& [path, marks] : marks_in(k, card)) {
    const Json id = marks[0];
    const uint32_t rating = 1 + n % 5;
    const std::string flag = n % 2 ? "picked" : "rejected";
    const std::string tag = "look-" + std::to_string(n++);
    EXPECT_EQ(k.call("update_image_rating", {{"imageId", id}, {"rating", rating}}), Json({{"ok", nullptr}}));
    EXPECT_EQ(k.call("update_image_flag", {{"imageId", id}, {"flag", flag}}), Json({{"ok", nullptr}}));
    const Json change = {{"imageId", id},
                         {"newTags", {tag}},
                         {"tagsToAdd", {tag}},
                         {"tagsToRemove", Json::array()},
                         {"autoGenerated", false}};
    EXPECT_EQ(k.call("update_tags", {{"tagChanges", {change}}}), Json({{"ok", nullptr}}));
    out[fs::relative(path, card).string()] = {id, rating, flag, Json::array({tag})};
  }
  return out;
}

// A card looked at before its ingest (its listing catalogued its photos
// where they lie, and marks were set on them) and then moved into the
// library: with "ingest suspected duplicates" every photo moves and its
// catalog image follows it, one per photo, with its marks and in the folder
// rows of its new place. Without, nothing moves, and each result says the
// photo is catalogued where it lies (not that an earlier ingest brought
// it). Cases: a card on the library's file system (renamed) and on another
// (copied, then removed).
TEST(IngestCommands, ACardLookedAtBeforeItsMoveIsMovedWithItsMarks) {
  TempDir home("korvel-ingest-home"), work("korvel-ingest-work");
  ingest_testing::ShmDir shm;
  KorvelServer k(home.path());
  EventStream events(k);
  ASSERT_TRUE(k.up() && events.connected());
  std::vector<fs::path> cards = {work / "card"};
  if (shm.usable_against(work.path())) cards.push_back(shm.path() / "card");
  size_t ingests = 0;
  for (const fs::path& card : cards) {
    SCOPED_TRACE(card.string());
    const fs::path library = work / ("library-" + std::to_string(ingests));
    const std::vector<std::string> rels = {"IMG_0.jpg", "IMG_1.jpg", "100CANON/IMG_2.jpg", "100CANON/IMG_3.jpg"};
    std::map<std::string, std::string> photos;
    for (size_t i = 0; i < rels.size(); ++i) {
      write_jpeg(card / rels[i], 16, 16, static_cast<uint32_t>(40 + i));
      photos[rels[i]] = bytes_of(card / rels[i]);
    }
    const std::map<std::string, Json> marks = look_at_and_mark(k, card);
    ASSERT_EQ(marks.size(), rels.size());
    auto move = [&](bool duplicates) {
      Json settings = request("move", card, library);
      settings["ingestSuspectedDuplicates"] = duplicates;
      const size_t from = events.payloads("ingest-progress").size();
      EXPECT_EQ(k.call("ingest_images", {{"ingestSettings", settings}}), Json({{"ok", nullptr}}));
      // The count moves on once: the wait may ask its question many times.
      EXPECT_TRUE(events.wait_until([&] { return final_event_seen(events, ingests + 1); }));
      ++ingests;
      std::vector<Json> results;
      const auto progress = events.payloads("ingest-progress");
      for (size_t e = from; e < progress.size(); ++e)
        for (const auto& r : progress[e][0]) results.push_back(r);
      return results;
    };

    // Without: left where they are, told as catalogued there.
    const auto kept = move(false);
    EXPECT_EQ(kept.size(), rels.size());
    for (const auto& r : kept) {
      EXPECT_TRUE(r.contains("Ok") && r.value("duplicate", false) && r.value("in_place", false)) << r;
      if (r.contains("Ok")) {
        EXPECT_TRUE(marks.count(fs::relative(r["Ok"][1].get<std::string>(), card).string())) << r;
      }
    }
    const Json last = k.call("get_last_ingest", Json::object())["ok"];
    EXPECT_EQ(last["skipped"], rels.size());
    EXPECT_EQ(last["in_place"], rels.size());
    for (const auto& [rel, bytes] : photos) EXPECT_EQ(bytes_of(card / rel), bytes) << rel;
    EXPECT_FALSE(fs::exists(library));

    // With: every photo moves, and its image with it.
    const auto moved = move(true);
    EXPECT_EQ(moved.size(), rels.size());
    for (const auto& r : moved) EXPECT_TRUE(r.contains("Ok") && !r.value("duplicate", false)) << r;
    std::map<std::string, Json> expected;
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& [rel, bytes] : photos) {
      EXPECT_FALSE(fs::exists(card / rel)) << rel;
      EXPECT_EQ(bytes_of(library / rel), bytes) << rel;
      expected[(library / rel).string()] = marks.at(rel);
      rows.emplace_back((library / rel).string(), (card / rel).string());
    }
    EXPECT_EQ(marks_in(k, library), expected);
    EXPECT_TRUE(marks_in(k, card).empty());
    const auto folders = folder_of_rows(home.path());
    for (const auto& [path, folder] : folders)
      if (path.rfind(library.string(), 0) == 0) {
        EXPECT_EQ(folder, fs::path(path).parent_path().string()) << path;
      }
    auto all = library_rows(home.path());
    std::erase_if(all, [&](const auto& row) {
      return row.first.rfind(library.string() + "/", 0) != 0 && row.first.rfind(card.string() + "/", 0) != 0;
    });
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(all, rows) << "one row per photo, at its library path";
  }
  EXPECT_TRUE(fs::is_empty(k.data_dir() / "ingest-moves"));
}

// A move of a card looked at first, killed after its first photo moved and
// before that photo's row followed it (the ingest held still there): the
// next start finishes the move's record by moving that row, not by adding
// a second one beside it, and the same ingest again brings the rest; every
// photo ends with one row, at its library path, with its marks.
TEST(IngestCommands, AMoveOfACardLookedAtFirstKilledPartWayKeepsOneImagePerPhoto) {
  TempDir home("korvel-ingest-home"), work("korvel-ingest-work");
  const fs::path card = work / "card", library = work / "library";
  std::map<std::string, std::string> photos;
  for (int i = 0; i < 6; ++i) {
    const std::string rel = (i % 2 ? "100CANON/" : "") + std::string("IMG_") + std::to_string(i) + ".jpg";
    write_jpeg(card / rel, 16, 16, static_cast<uint32_t>(60 + i));
    photos[rel] = bytes_of(card / rel);
  }
  auto on_card = [&] {
    size_t n = 0;
    for (const auto& entry : photos) n += fs::exists(card / entry.first);
    return n;
  };
  Json settings = request("move", card, library);
  settings["ingestSuspectedDuplicates"] = true;
  ServeOptions options;
  options.env["KORVEL_TEST_HOOKS"] = "1";
  std::map<std::string, Json> marks;
  {
    KorvelServer k(home.path(), options);
    EventStream events(k);
    ASSERT_TRUE(k.up() && events.connected());
    marks = look_at_and_mark(k, card);
    ASSERT_EQ(marks.size(), photos.size());
    ASSERT_TRUE(hold_step(k, "ingest", true));
    std::thread call([&] { (void)k.call("ingest_images", {{"ingestSettings", settings}}); });
    const bool moved = events.wait_until([&] { return on_card() < photos.size(); }, 240s);
    ::kill(k.pid(), SIGKILL);
    k.kill();
    call.join();
    ASSERT_TRUE(moved);
  }
  ASSERT_EQ(on_card(), photos.size() - 1);
  auto expected_rows = [&] {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& entry : photos) {
      const fs::path at = fs::exists(card / entry.first) ? card / entry.first : library / entry.first;
      rows.emplace_back(at.string(), (card / entry.first).string());
    }
    std::sort(rows.begin(), rows.end());
    return rows;
  };
  KorvelServer k(home.path(), options);
  EventStream events(k);
  ASSERT_TRUE(k.up() && events.connected());
  // The start finishes the record: the moved photo's row is at its new place.
  EXPECT_TRUE(events.wait_until([&] { return library_rows(home.path()) == expected_rows(); }, 240s));
  EXPECT_EQ(library_rows(home.path()), expected_rows());
  EXPECT_EQ(k.call("ingest_images", {{"ingestSettings", settings}}), Json({{"ok", nullptr}}));
  ASSERT_TRUE(events.wait_until([&] { return final_event_seen(events, 1); }));
  EXPECT_EQ(on_card(), 0u);
  EXPECT_EQ(library_rows(home.path()), expected_rows());
  std::map<std::string, Json> expected;
  for (const auto& [rel, bytes] : photos) {
    EXPECT_EQ(bytes_of(library / rel), bytes) << rel;
    expected[(library / rel).string()] = marks.at(rel);
  }
  EXPECT_EQ(marks_in(k, library), expected);
  EXPECT_TRUE(fs::is_empty(k.data_dir() / "ingest-moves"));
}

// A card photo written to in place (a tagging tool, a camera still
// writing), at the same size, after its copy to the library's disk was made
// and before its source was removed (the move held still there): the
// photo stays on the card as it is now, its stale copy goes, and its result
// is a failure that says so; the other photos are moved as usual.
TEST(IngestCommands, ACardPhotoWrittenToDuringItsMoveStaysOnTheCard) {
  TempDir home("korvel-ingest-home"), work("korvel-ingest-work");
  const fs::path card = work / "card", library = work / "library";
  if (auto why = testing_support::mount_private_tmpfs(card, 16 << 20); !why.empty()) GTEST_SKIP() << why;
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{card};
  std::map<std::string, std::string> photos;
  for (int i = 0; i < 3; ++i) {
    const std::string name = "IMG_" + std::to_string(i) + ".jpg";
    write_jpeg(card / name, 64, 48, static_cast<uint32_t>(80 + i));
    photos[name] = bytes_of(card / name);
  }
  std::map<std::string, struct stat> before;
  for (const auto& entry : photos) ASSERT_EQ(::stat((card / entry.first).c_str(), &before[entry.first]), 0);
  ServeOptions options;
  options.env["KORVEL_TEST_HOOKS"] = "1";
  KorvelServer k(home.path(), options);
  EventStream events(k);
  ASSERT_TRUE(k.up() && events.connected());
  ASSERT_TRUE(hold_step(k, "move-source", true));
  std::thread call([&] { (void)k.call("ingest_images", {{"ingestSettings", request("move", card, library)}}); });
  // The first photo whose copy is whole (a copy gets its name only then);
  // its source stays while the hold lasts.
  std::string name;
  const bool copied = events.wait_until(
      [&] {
        for (const auto& entry : photos)
          if (fs::exists(library / entry.first)) name = entry.first;
        return !name.empty();
      },
      240s);
  // Rewritten in place, same size, other bytes; again until the file's
  // times show it (they move in clock ticks).
  std::string rewritten = copied ? photos[name] : std::string();
  for (size_t i = rewritten.size() / 2; i < rewritten.size() / 2 + 16 && i < rewritten.size(); ++i)
    rewritten[i] = static_cast<char>(~rewritten[i]);
  bool rewrote = false;
  for (struct stat now{}; copied && !rewrote;) {
    std::fstream out(card / name, std::ios::in | std::ios::out | std::ios::binary);
    if (!out) break;  // gone from the card
    out.write(rewritten.data(), static_cast<std::streamsize>(rewritten.size()));
    out.close();
    if (::stat((card / name).c_str(), &now) != 0) break;
    rewrote = now.st_ctim.tv_sec != before[name].st_ctim.tv_sec || now.st_ctim.tv_nsec != before[name].st_ctim.tv_nsec;
  }
  EXPECT_TRUE(hold_step(k, "move-source", false));
  call.join();
  ASSERT_TRUE(copied);
  ASSERT_TRUE(rewrote) << "the photo was gone from the card before it could be written to";
  ASSERT_TRUE(events.wait_until([&] { return final_event_seen(events, 1); }));
  std::vector<Json> failures;
  size_t ok = 0;
  for (const auto& e : events.payloads("ingest-progress"))
    for (const auto& r : e[0]) {
      if (r.contains("Ok")) ++ok;
      else failures.push_back(r["Err"]);
    }
  EXPECT_EQ(ok, 2u);
  EXPECT_EQ(failures,
            std::vector<Json>({{{"msg",
                                 "Error moving file \"Error moving file the photo was written to after it was "
                                 "copied (its size or times changed); it was left where it is, and its "
                                 "copy was removed\""},
                                {"image_path", (card / name).string()}}}));
  EXPECT_EQ(bytes_of(card / name), rewritten);
  EXPECT_FALSE(fs::exists(library / name));
  for (const auto& [other, bytes] : photos) {
    if (other == name) continue;
    EXPECT_FALSE(fs::exists(card / other)) << other;
    EXPECT_EQ(bytes_of(library / other), bytes) << other;
  }
  EXPECT_EQ(catalog_count(k, library), 2u);
}

// A subfolder, or the folders a date pattern makes, may nest below the
// destination but never lead out of it: an ingest that would is refused
// before any photo moves, with the reason, and writes nothing anywhere.
TEST(IngestCommands, AnIngestThatWouldLeaveItsDestinationIsRefused) {
  TempDir home("korvel-ingest-home"), work("korvel-ingest-work");
  KorvelServer k(home.path());
  EventStream events(k);
  ASSERT_TRUE(k.up() && events.connected());
  const fs::path card = work / "card", library = work / "nest" / "library";
  write_jpeg(card / "IMG_0.jpg", 16, 16, 1);
  write_jpeg(card / "sub" / "IMG_1.jpg", 16, 16, 2);
  const std::string photo0 = bytes_of(card / "IMG_0.jpg"), photo1 = bytes_of(card / "sub" / "IMG_1.jpg");
  fs::create_directories(library);
  const std::string prefix = "Error ingesting images ";
  const std::string outside = " leads outside the chosen folder (\"..\" is not allowed)";
  struct Case {
    std::string type, organize;
    Json subfolder;
    std::string date_format, error;
  };
  const std::vector<Case> cases = {
      {"move", "oneFolder", "../../x", "", "the subfolder \"../../x\"" + outside},
      {"copy", "originalFolder", "a/../../../x", "", "the subfolder \"a/../../../x\"" + outside},
      {"move", "oneFolder", (work / "x").string(), "",
       "the subfolder \"" + (work / "x").string() +
           "\" is an absolute path; give a folder name inside the chosen folder"},
      {"move", "oneFolder", std::string("x\0y", 3), "", "the subfolder holds a NUL character"},
      {"move", "date", nullptr, "../../x/%Y",
       "the date format \"../../x/%Y\" cannot be used: the subfolder \"../../x/%Y\"" + outside},
      {"copy", "date", "picks", "/x/%Y",
       "the date format \"/x/%Y\" cannot be used: the subfolder \"/x/%Y\" is an absolute path; give a folder name "
       "inside the chosen folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Json settings = request(c.type, card, library, c.organize);
    settings["fileDisposition"]["destination"]["subfolder"] = c.subfolder;
    if (c.organize == "date") settings["fileDisposition"]["organizeBy"]["dateFormat"] = c.date_format;
    EXPECT_EQ(k.call("ingest_images", {{"ingestSettings", settings}}), Json({{"err", prefix + c.error}}));
  }
  EXPECT_TRUE(bytes_of(card / "IMG_0.jpg") == photo0);
  EXPECT_TRUE(bytes_of(card / "sub" / "IMG_1.jpg") == photo1);
  EXPECT_TRUE(fs::is_empty(library));
  EXPECT_FALSE(fs::exists(work / "x"));
  EXPECT_FALSE(fs::exists(work / "nest" / "x"));
  EXPECT_TRUE(events.payloads("ingest-progress").empty());

  // Nested names are a folder below another.
  Json nested = request("move", card, library, "date");
  nested["fileDisposition"]["destination"]["subfolder"] = "day1/picks";
  nested["fileDisposition"]["organizeBy"]["dateFormat"] = "%Y/%m";
  EXPECT_EQ(k.call("ingest_images", {{"ingestSettings", nested}}), Json({{"ok", nullptr}}));
  ASSERT_TRUE(events.wait_until([&] { return final_event_seen(events, 1); }));
  EXPECT_EQ(catalog_count(k, library / "day1" / "picks"), 2u);
  size_t placed = 0;
  for (auto& e : fs::recursive_directory_iterator(library / "day1" / "picks")) placed += e.is_regular_file();
  EXPECT_EQ(placed, 2u);
}

}  // namespace
