// The real binary with its catalog on a small, full file system: a tmpfs
// mounted in a mount namespace of the test's own, gone with the test.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/korvel_server.hpp"
#include "support/test_support.hpp"
#include "utils/json.hpp"
#include "utils/result.hpp"

namespace fs = std::filesystem;

namespace {

using testing_support::KorvelServer;

// Writes zeros to `path` until the file system is full.
void fill(const fs::path& path) {
  std::ofstream out(path, std::ios::binary);
  const std::string block(4096, '\0');
  while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
  }
}

Json dir_images(const KorvelServer& k, const fs::path& folder) {
  return k.call("get_dir_images", testing_support::dir_images(folder));
}

// A folder added while the catalog's disk is full is an error that says
// so, not an empty folder; once there is room again the same call adds
// every file.
TEST(FullCatalogDisk, AFolderThatCannotBeAddedIsAnErrorWithItsCause) {
  testing_support::TempDir home("korvel-full-home"), photos("korvel-full-photos");
  const fs::path data = home / "in.dravel.korvel";
  if (auto why = testing_support::mount_private_tmpfs(data, 16 << 20); !why.empty()) GTEST_SKIP() << why;
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{data};

  const fs::path folder = photos / "shoot";
  fs::create_directories(folder);
  const std::string jpeg = testing_support::read_file(testing_support::photos_dir() / "jpg" / "Canon_40D.jpg");
  // Enough rows that their pages outgrow whatever log the start-up left.
  const size_t n = 1500;
  for (size_t i = 0; i < n; ++i)
    testing_support::write_file(folder /
                                    ("a_rather_long_name_for_one_photo_of_a_long_day_" + std::to_string(i) + ".jpg"),
                                jpeg);

  KorvelServer k(home.path());
  ASSERT_TRUE(k.up()) << k.first_line;
  fill(data / "filler");

  const Json full = dir_images(k, folder);
  ASSERT_TRUE(full.contains("err")) << full.dump().substr(0, 300);
  EXPECT_EQ(full["err"], "Error getting images error returned from database: (code: 13) database or disk is full");

  fs::remove(data / "filler");
  const Json added = dir_images(k, folder);
  ASSERT_TRUE(added.contains("ok")) << added.dump().substr(0, 300);
  EXPECT_EQ(added["ok"].size(), n);
}

// A folder whose first filling a full catalog cut short, after some of its
// batches were committed, is not taken for filled: its next listing, after
// a start with room again, adds the rest.
TEST(FullCatalogDisk, AFolderCutShortIsFinishedAtItsNextListing) {
  testing_support::TempDir home("korvel-short-home"), photos("korvel-short-photos");
  const fs::path folder = photos / "shoot";
  const std::string jpeg = testing_support::read_file(testing_support::photos_dir() / "jpg" / "Canon_40D.jpg");
  const size_t n = 1200;
  for (size_t i = 0; i < n; ++i) testing_support::write_file(folder / ("photo_" + std::to_string(i) + ".jpg"), jpeg);
  auto listed = [&](const KorvelServer& k, const char* command) {
    return k.call(command, testing_support::dir_images(folder));
  };
  {
    // Room for the catalog made at start and a few hundred of the files.
    testing_support::ServeOptions limited;
    limited.env = {{"KORVEL_TEST_HOOKS", "1"}, {"KORVEL_TEST_MAX_PAGE_COUNT", "200"}};
    KorvelServer k(home.path(), limited);
    ASSERT_TRUE(k.up()) << k.process().stderr_text();
    const Json full = dir_images(k, folder);
    ASSERT_TRUE(full.contains("err")) << full.dump().substr(0, 300);
    EXPECT_EQ(full["err"], "Error getting images error returned from database: (code: 13) database or disk is full");
    const Json part = listed(k, "get_catalog_dir_images");
    ASSERT_TRUE(part.contains("ok")) << part.dump().substr(0, 300);
    ASSERT_GT(part["ok"].size(), 0u) << "some batches were committed before the catalog was full";
    ASSERT_LT(part["ok"].size(), n);
    // Still full: the next listing tries again and says so.
    const Json again = dir_images(k, folder);
    ASSERT_TRUE(again.contains("err")) << again.dump().substr(0, 300);
  }
  KorvelServer k(home.path());
  ASSERT_TRUE(k.up()) << k.process().stderr_text();
  for (const char* command : {"get_dir_images", "get_catalog_dir_images", "get_dir_images"}) {
    SCOPED_TRACE(command);
    const Json all = listed(k, command);
    ASSERT_TRUE(all.contains("ok")) << all.dump().substr(0, 300);
    std::set<std::string> paths;
    for (const auto& image : all["ok"]) paths.insert(image["image_path"].get<std::string>());
    EXPECT_EQ(paths.size(), n);
    EXPECT_EQ(all["ok"].size(), n) << "each file once";
  }
}

// A filling of a folder and its subfolders cut short by a full catalog
// is recorded for every folder it filled: a subfolder listed alone
// afterwards gets all of its files. A folder that is not there at its
// next listing (a drive not connected) keeps its record, says so in the
// log, and is filled once it is back.
TEST(FullCatalogDisk, AFillingCutShortIsFinishedForEachSubfolderAndWaitsForAFolderThatIsAway) {
  testing_support::TempDir home("korvel-short-home"), photos("korvel-short-photos");
  const fs::path folder = photos / "shoot", away = photos / "shoot-away";
  const std::string jpeg = testing_support::read_file(testing_support::photos_dir() / "jpg" / "Canon_40D.jpg");
  // Uneven parts, so that the cut falls inside one subfolder, not between.
  const std::vector<std::pair<std::string, size_t>> parts = {{"", 7}, {"day1", 397}, {"day2", 401}, {"day3", 402}};
  size_t n = 0;
  for (const auto& [sub, count] : parts) {
    for (size_t i = 0; i < count; ++i)
      testing_support::write_file(folder / sub / ("photo_" + std::to_string(i) + ".jpg"), jpeg);
    n += count;
  }
  auto count_of = [](const Json& listed) { return listed.contains("ok") ? listed["ok"].size() : size_t(-1); };
  auto fill_listing = [](const KorvelServer& k, const fs::path& f) {
    return k.call("get_dir_images", testing_support::dir_images(f, true));
  };
  {
    testing_support::ServeOptions limited;
    limited.env = {{"KORVEL_TEST_HOOKS", "1"}, {"KORVEL_TEST_MAX_PAGE_COUNT", "200"}};
    KorvelServer k(home.path(), limited);
    ASSERT_TRUE(k.up()) << k.process().stderr_text();
    const Json full = fill_listing(k, folder);
    ASSERT_TRUE(full.contains("err")) << full.dump().substr(0, 300);
    const Json part = k.call("get_catalog_dir_images", testing_support::dir_images(folder));
    ASSERT_GT(count_of(part), 0u) << "some batches were committed before the catalog was full";
    ASSERT_LT(count_of(part), n);
  }
  testing_support::ServeOptions logged;
  logged.env = {{"KORVEL_LOG", "Korvel=warn"}};
  KorvelServer k(home.path(), logged);
  ASSERT_TRUE(k.up()) << k.process().stderr_text();

  // Away for one listing: what the catalog holds is listed, nothing more.
  fs::rename(folder, away);
  const Json while_away = fill_listing(k, folder);
  ASSERT_TRUE(while_away.contains("ok")) << while_away.dump().substr(0, 300);
  EXPECT_LT(count_of(while_away), n);
  fs::rename(away, folder);
  const std::string log = k.process().stderr_text();
  EXPECT_NE(log.find("The record of the filling of the folder " + utils::debug_quoted(folder.string()) +
                     " from the disk, cut short with "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(
                "is kept until what it names can be looked at: 1 item waits: " + utils::debug_quoted(folder.string()) +
                " (the folder " + utils::debug_quoted(folder.string()) + " is not there)"),
            std::string::npos)
      << log;

  // Back: each subfolder listed alone holds all of its files, and so does
  // the whole folder, each file once.
  for (const auto& [sub, count] : parts) {
    if (sub.empty()) continue;
    SCOPED_TRACE(sub);
    EXPECT_EQ(count_of(fill_listing(k, folder / sub)), count);
  }
  const Json all = fill_listing(k, folder);
  std::set<std::string> paths;
  for (const auto& image : all.value("ok", Json::array())) paths.insert(image["image_path"].get<std::string>());
  EXPECT_EQ(paths.size(), n);
  EXPECT_EQ(count_of(all), n) << "each file once";
}

// A move ingest whose catalog fills up part-way: the photos moved but not
// catalogued are no longer on the card, so each failure names where the
// photo is now, in the library. Their record is kept, and the next start,
// with room again, catalogues them: every photo is in the catalog.
TEST(FullCatalogDisk, AMoveThatCannotCatalogueItsPhotosSaysWhereTheyAre) {
  testing_support::TempDir home("korvel-full-move-home"), photos("korvel-full-move-photos");
  const fs::path card = photos / "card", library = photos / "library";
  const std::string jpeg = testing_support::read_file(testing_support::photos_dir() / "jpg" / "Canon_40D.jpg");
  const size_t n = 1200;
  for (size_t i = 0; i < n; ++i) testing_support::write_file(card / ("photo_" + std::to_string(i) + ".jpg"), jpeg);
  const Json settings = {{"fileDisposition",
                          {{"type", "move"},
                           {"organizeBy", {{"type", "oneFolder"}}},
                           {"destination", {{"path", library.string()}, {"subfolder", nullptr}}}}},
                         {"selectedFolderPaths", {card.string()}},
                         {"includeSubfolders", true},
                         {"ingestSuspectedDuplicates", false},
                         {"selectedImages", Json::array()}};
  {
    testing_support::ServeOptions limited;
    limited.env = {{"KORVEL_TEST_HOOKS", "1"}, {"KORVEL_TEST_MAX_PAGE_COUNT", "200"}};
    KorvelServer k(home.path(), limited);
    testing_support::EventStream events(k);
    ASSERT_TRUE(k.up() && events.connected()) << k.process().stderr_text();
    EXPECT_EQ(k.call("ingest_images", {{"ingestSettings", settings}}, std::chrono::seconds(600)),
              Json({{"ok", nullptr}}));
    ASSERT_TRUE(events.wait_until(
        [&] {
          for (const auto& e : events.payloads("ingest-progress"))
            if (e == Json::array({Json::array(), 100.0})) return true;
          return false;
        },
        std::chrono::seconds(240)));
    size_t failed = 0;
    for (const auto& e : events.payloads("ingest-progress"))
      for (const auto& r : e[0]) {
        if (!r.contains("Err")) continue;
        ++failed;
        const std::string msg = r["Err"]["msg"], at = r["Err"]["image_path"];
        SCOPED_TRACE(msg);
        EXPECT_EQ(fs::path(at).parent_path(), library);
        EXPECT_TRUE(msg.rfind("Error inserting image into db", 0) == 0);
        EXPECT_TRUE(msg.ends_with("; the photo is at " + at));
        EXPECT_TRUE(fs::exists(at));
        EXPECT_FALSE(fs::exists(card / fs::path(at).filename()));
      }
    ASSERT_GT(failed, 0u) << "the catalog filled up during the move";
  }
  KorvelServer k(home.path());
  testing_support::EventStream events(k);
  ASSERT_TRUE(k.up() && events.connected()) << k.process().stderr_text();
  auto catalogued = [&] {
    const Json all = k.call("get_catalog_dir_images", {{"dirPath", library.string()},
                                                       {"sortOption", "name"},
                                                       {"sortOrder", "asc"},
                                                       {"filters", testing_support::no_filters()}});
    return all.contains("ok") ? all["ok"].size() : 0;
  };
  EXPECT_TRUE(events.wait_until([&] { return catalogued() == n; }, std::chrono::seconds(240)));
  size_t in_library = 0;
  for (const auto& e : fs::directory_iterator(library)) in_library += e.path().extension() == ".jpg";
  EXPECT_EQ(in_library + (fs::exists(card) ? static_cast<size_t>(
                                                 std::distance(fs::directory_iterator(card), fs::directory_iterator()))
                                           : 0),
            n);
  EXPECT_EQ(catalogued(), in_library);
}

}  // namespace
