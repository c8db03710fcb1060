// Ingest, synchronisation and folder removal through the real binary and
// its loopback transport, with the page's events read from /events.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <thread>

#include "db/sql.hpp"
#include "ingest_test_support.hpp"
#include "support/korvel_server.hpp"
#include "support/test_support.hpp"
#include "utils/json.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ingest_testing::bytes_of;
using ingest_testing::write_jpeg;
using testing_support::TempDir;

namespace {

using testing_support::EventStream;
using testing_support::KorvelServer;

Json request(const std::string& type, const fs::path& source, const fs::path& destination,
             const std::string& organize = "originalFolder") {
  Json disposition = {{"type", type}};
  if (type != "add") {
    disposition["organizeBy"] = {{"type", organize}};
    disposition["destination"] = {{"path", destination.string()}, {"subfolder", nullptr}};
  }
  return {{"fileDisposition", disposition},
          {"selectedFolderPaths", {source.string()}},
          {"includeSubfolders", true},
          {"ingestSuspectedDuplicates", false},
          {"selectedImages", Json::array()},
          {"metadata", {{"tags", Json::array()}}},
          {"folderPath", source.string()}};
}

size_t catalog_count(const KorvelServer& k, const fs::path& folder) {
  Json r = k.call("get_catalog_dir_images", {{"dirPath", folder.string()}, {"sortOption", "name"},
                                               {"sortOrder", "asc"}, {"filters", testing_support::no_filters()}});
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
  for (int i = 0; i < 8; ++i) write_jpeg(card / (i % 2 ? "100CANON" : "") / ("IMG_" + std::to_string(i) + ".jpg"), 16, 16, i);

  // A request that fails to read changes nothing.
  Json bad = request("copy", card, library);
  bad.erase("selectedImages");
  EXPECT_EQ(k.call("ingest_images", {{"ingestSettings", bad}}),
            Json({{"err", "invalid args `ingestSettings` for command `ingest_images`: missing field `selectedImages`"}}));
  EXPECT_FALSE(fs::exists(library));
  // So does a move into a destination that names no one place: the photos
  // stay on the card instead of going to the program's working folder.
  EXPECT_EQ(k.call("ingest_images", {{"ingestSettings", request("move", card, "")}}),
            Json({{"err", "Error ingesting images \"the destination folder \\\"\\\" is not an absolute path\""}}));
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(fs::exists(card / (i % 2 ? "100CANON" : "") / ("IMG_" + std::to_string(i) + ".jpg")));

  EXPECT_EQ(k.call("ingest_images", {{"ingestSettings", request("copy", card, library)}}), Json({{"ok", nullptr}}));
  ASSERT_TRUE(events.wait_until([&] { return final_event_seen(events, 1); }));
  auto progress = events.payloads("ingest-progress");
  EXPECT_EQ(progress.front(), Json::array({Json::array(), 3.0}));
  EXPECT_EQ(result_count(events), 8u);
  EXPECT_TRUE(fs::exists(library / "100CANON" / "IMG_1.jpg"));
  EXPECT_EQ(catalog_count(k, library), 8u);
  // The indexing after the ingest ends with its own status.
  EXPECT_TRUE(events.wait_until([&] {
    for (const auto& e : events.payloads("job-progress"))
      if (e == Json({{"job_name", "Indexing"}, {"total", 10}, {"current", 10}, {"affected_images", Json::array()},
                     {"errors", Json::array()}}))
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
  Json listed = k.call("get_catalog_dir_images", {{"dirPath", emptied.string()}, {"sortOption", "name"},
                                                  {"sortOrder", "asc"}, {"filters", testing_support::no_filters()}});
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
  for (int i = 0; i < n; ++i) write_jpeg(card / ("d" + std::to_string(i % 5)) / ("IMG_" + std::to_string(i) + ".jpg"), 16, 16, i);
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

TEST(IngestCommands, KilledMidMoveLosesNoPhoto) {
  TempDir home("korvel-ingest-home"), work("korvel-ingest-work");
  ingest_testing::ShmDir shm;
  if (!shm.usable_against(work.path())) GTEST_SKIP() << "/dev/shm is not another file system here";
  const fs::path card = shm.path() / "card", library = work / "library";
  std::map<std::string, std::string> photos;  // relative path -> bytes
  for (int i = 0; i < 40; ++i) {
    fs::path rel = fs::path(i % 2 ? "100CANON" : "101CANON") / ("IMG_" + std::to_string(i) + ".jpg");
    write_jpeg(card / rel, 900, 700, i);
    photos[rel.string()] = bytes_of(card / rel);
  }
  {
    KorvelServer k(home.path());
    EventStream events(k);
    ASSERT_TRUE(k.up() && events.connected());
    std::thread call([&] { (void)k.call("ingest_images", {{"ingestSettings", request("move", card, library)}}); });
    // Kill once some photos have been moved and others are on their way.
    bool started = events.wait_until([&] {
      std::error_code ec;
      size_t n = 0;
      for (auto it = fs::recursive_directory_iterator(library, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec))
        n += it->is_regular_file();
      return n >= 3;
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
}

}  // namespace
