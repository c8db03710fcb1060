// The thumbnail cache through the real binary: a photo's thumbnail goes
// with the photo.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/korvel_server.hpp"
#include "support/test_support.hpp"
#include "utils/json.hpp"

namespace fs = std::filesystem;

namespace {

using testing_support::KorvelServer;
using testing_support::TempDir;

// Runs `sql` on the catalog file; the first column of each row.
std::vector<std::string> column(const fs::path& catalog, const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<std::string> out;
  if (sqlite3_open(catalog.c_str(), &db) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << catalog;
    sqlite3_close(db);
    return out;
  }
  sqlite3_busy_timeout(db, 60000);
  char* err = nullptr;
  auto on_row = [](void* into, int, char** values, char**) {
    static_cast<std::vector<std::string>*>(into)->push_back(values[0] ? values[0] : "NULL");
    return 0;
  };
  if (sqlite3_exec(db, sql.c_str(), on_row, &out, &err) != SQLITE_OK) ADD_FAILURE() << sql << ": " << err;
  sqlite3_free(err);
  sqlite3_close(db);
  return out;
}

std::vector<std::string> thumbnails(const fs::path& catalog) {
  return column(catalog, "SELECT path FROM thumbnail ORDER BY path");
}

// Adds the photos of `folder` to the catalog and has each one's thumbnail
// made; their ids by name.
std::map<std::string, int64_t> add_with_thumbnails(const KorvelServer& k, const fs::path& folder) {
  std::map<std::string, int64_t> ids;
  Json listed = k.call("get_dir_images", {{"dirPath", folder.string()},
                                          {"sortOption", "name"},
                                          {"sortOrder", "asc"},
                                          {"filters", testing_support::no_filters()},
                                          {"includeSubfolders", false}});
  EXPECT_TRUE(listed.contains("ok")) << listed;
  for (const auto& image : listed.value("ok", Json::array())) {
    ids[image["original_file_name"]] = image["id"];
    const std::string path = (folder / image["original_file_name"].get<std::string>()).string();
    Json thumbnail = k.call("get_thumbnail", {{"imagePath", path}});
    EXPECT_TRUE(thumbnail.contains("ok")) << path << ": " << thumbnail.dump().substr(0, 200);
  }
  return ids;
}

}  // namespace

// A deleted photo, and every photo of a folder removed from the catalog,
// take their thumbnails out of the catalog (and so out of its backups);
// the thumbnail of a deleted photo is then answered as for any photo
// whose file is not there.
TEST(Thumbnails, ADeletedPhotoOrARemovedFolderTakesItsThumbnailsAlong) {
  TempDir home("korvel-thumbs"), photos("korvel-thumbs-photos");
  const fs::path shoot = photos.path() / "shoot", kept = photos.path() / "kept";
  fs::create_directories(shoot);
  fs::create_directories(kept);
  for (const char* name : {"Canon_40D.jpg", "Nikon_D70.jpg"})
    fs::copy_file(testing_support::photos_dir() / "jpg" / name, shoot / name);
  fs::copy_file(testing_support::photos_dir() / "jpg" / "Pentax_K10D.jpg", kept / "Pentax_K10D.jpg");
  KorvelServer k(home.path());
  ASSERT_TRUE(k.up()) << k.process().stderr_text();
  const fs::path catalog = k.data_dir() / "korvel_database.db";
  auto in_shoot = add_with_thumbnails(k, shoot);
  add_with_thumbnails(k, kept);
  const std::string canon = (shoot / "Canon_40D.jpg").string(), nikon = (shoot / "Nikon_D70.jpg").string(),
                    pentax = (kept / "Pentax_K10D.jpg").string();
  ASSERT_EQ(thumbnails(catalog), (std::vector<std::string>{pentax, canon, nikon}));

  ASSERT_EQ(k.call("delete_images", {{"imageIds", {in_shoot.at("Nikon_D70.jpg")}}}),
            Json({{"ok", {{"errors", Json::array()}}}}));
  EXPECT_EQ(thumbnails(catalog), (std::vector<std::string>{pentax, canon}));
  EXPECT_EQ(k.call("get_thumbnail", {{"imagePath", nikon}}), Json({{"err", "The photo's file is missing: " + nikon}}));
  EXPECT_EQ(thumbnails(catalog), (std::vector<std::string>{pentax, canon}));

  ASSERT_EQ(k.call("remove_folder_from_catalog", {{"folderPath", shoot.string()}}), Json({{"ok", nullptr}}));
  EXPECT_EQ(thumbnails(catalog), std::vector<std::string>{pentax});
  EXPECT_TRUE(fs::exists(shoot / "Canon_40D.jpg")) << "removing a folder from the catalog keeps its files";

  const fs::path backups = photos.path() / "backups";
  ASSERT_EQ(k.call("backup_catalog",
                   {{"backupPath", backups.string()}, {"checkIntegrity", false}, {"optimizeCatalog", false}}),
            Json({{"ok", nullptr}}));
  ASSERT_FALSE(fs::is_empty(backups));
  EXPECT_EQ(thumbnails(fs::directory_iterator(backups)->path()), std::vector<std::string>{pentax});
}

// A photo deleted while its thumbnail is made (read before the delete,
// stored after it) leaves no thumbnail behind: the row of a photo that was
// catalogued is stored only while it still is. One not catalogued is
// stored as ever.
TEST(Thumbnails, APhotoDeletedWhileItsThumbnailIsMadeLeavesNoThumbnailBehind) {
  TempDir home("korvel-thumbs"), photos("korvel-thumbs-photos");
  const fs::path shoot = photos.path() / "shoot", loose = photos.path() / "loose";
  fs::create_directories(shoot);
  fs::create_directories(loose);
  fs::copy_file(testing_support::photos_dir() / "jpg" / "Canon_40D.jpg", shoot / "Canon_40D.jpg");
  fs::copy_file(testing_support::photos_dir() / "jpg" / "Nikon_D70.jpg", loose / "Nikon_D70.jpg");
  testing_support::ServeOptions options;
  options.env = {{"KORVEL_TEST_HOOKS", "1"}};
  KorvelServer k(home.path(), options);
  ASSERT_TRUE(k.up()) << k.process().stderr_text();
  const fs::path catalog = k.data_dir() / "korvel_database.db";
  const std::string canon = (shoot / "Canon_40D.jpg").string(), nikon = (loose / "Nikon_D70.jpg").string();
  Json listed = k.call("get_dir_images", {{"dirPath", shoot.string()},
                                          {"sortOption", "name"},
                                          {"sortOrder", "asc"},
                                          {"filters", testing_support::no_filters()},
                                          {"includeSubfolders", false}});
  ASSERT_TRUE(listed.contains("ok") && listed["ok"].size() == 1) << listed;
  auto hold = [&](bool held) {
    auto res = k.client().Post("/test/hold", k.auth(), Json({{"step", "thumbnail-row"}, {"held", held}}).dump(),
                               "application/json");
    EXPECT_TRUE(res && res->status == 200);
    return res ? Json::parse(res->body, nullptr, false).value("waiting", -1) : -1;
  };
  hold(true);
  Json made;
  std::thread asking([&] { made = k.call("get_thumbnail", {{"imagePath", canon}}); });
  // The thumbnail is made and its row waits to be stored.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
       hold(true) == 0 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(hold(true), 1);
  EXPECT_EQ(k.call("delete_images", {{"imageIds", {listed["ok"][0]["id"]}}}),
            Json({{"ok", {{"errors", Json::array()}}}}));
  hold(false);
  asking.join();
  EXPECT_TRUE(made.contains("ok")) << "the thumbnail made is answered: " << made.dump().substr(0, 200);
  EXPECT_EQ(thumbnails(catalog), std::vector<std::string>{}) << "the deleted photo's thumbnail is not stored";

  const Json other = k.call("get_thumbnail", {{"imagePath", nikon}});
  ASSERT_TRUE(other.contains("ok")) << other.dump().substr(0, 200);
  EXPECT_EQ(thumbnails(catalog), std::vector<std::string>{nikon}) << "a photo not catalogued keeps its thumbnail";
}

// A catalog of an earlier build kept the thumbnails of photos that went:
// its next start takes those out and keeps every thumbnail of a catalogued
// photo.
TEST(Thumbnails, ThumbnailsWithoutTheirPhotosGoAtTheNextStart) {
  TempDir home("korvel-thumbs"), photos("korvel-thumbs-photos");
  fs::copy_file(testing_support::photos_dir() / "jpg" / "Pentax_K10D.jpg", photos.path() / "Pentax_K10D.jpg");
  const std::string pentax = (photos.path() / "Pentax_K10D.jpg").string();
  fs::path catalog;
  {
    KorvelServer k(home.path());
    ASSERT_TRUE(k.up()) << k.process().stderr_text();
    catalog = k.data_dir() / "korvel_database.db";
    add_with_thumbnails(k, photos.path());
  }
  // As the earlier build left it: no tie between the thumbnails and the
  // files, and rows of photos deleted or removed with their folder.
  column(catalog,
         "DROP TRIGGER IF EXISTS thumbnail_goes_with_its_file; "
         "INSERT INTO thumbnail (path, width, height, imagedata) VALUES "
         "('/gone/deleted.jpg', 1, 1, 'x'), ('/gone/removed/a.jpg', 1, 1, 'y');");
  ASSERT_EQ(thumbnails(catalog).size(), 3u);
  KorvelServer again(home.path());
  ASSERT_TRUE(again.up()) << again.process().stderr_text();
  EXPECT_EQ(thumbnails(catalog), std::vector<std::string>{pentax});
  EXPECT_TRUE(again.call("get_thumbnail", {{"imagePath", pentax}}).contains("ok"));
}
