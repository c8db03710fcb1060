// Paths and files through the real binary that must not take it somewhere
// without end: a path with a NUL character, a folder mounted again below
// itself, and a file too large to show.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "image_helpers/export/export_form.hpp"
#include "support/korvel_server.hpp"
#include "support/test_support.hpp"
#include "utils/json.hpp"
#include "utils/result.hpp"

namespace fs = std::filesystem;
using testing_support::KorvelServer;
using testing_support::TempDir;

namespace {

const std::string kNul("\0", 1);

// The sanitizers' own memory would swamp what the server holds.
#ifdef __SANITIZE_ADDRESS__
constexpr bool kMemoryMeasured = false;
#else
constexpr bool kMemoryMeasured = true;
#endif

// A real photo at `path`.
void photo_at(const fs::path& path) {
  testing_support::write_file(path,
                              testing_support::read_file(testing_support::photos_dir() / "jpg" / "Canon_40D.jpg"));
}

Json ingest_request(const std::string& source, const std::string& destination) {
  return {{"fileDisposition",
           {{"type", "copy"},
            {"organizeBy", {{"type", "originalFolder"}}},
            {"destination", {{"path", destination}, {"subfolder", nullptr}}}}},
          {"selectedFolderPaths", {source}},
          {"includeSubfolders", true},
          {"ingestSuspectedDuplicates", false},
          {"selectedImages", Json::array()}};
}

// The file system ends a path at a NUL character, so "<folder>\0" named the
// folder and every folder below it the folder again: the walks went on
// until the memory ran out. Every command refuses such a path before any
// work, with its argument named, and the server stays small.
TEST(PathsHeadless, APathWithANulCharacterIsRefusedBeforeAnyWork) {
  TempDir home("korvel-paths-e2e"), photos("korvel-paths-e2e-photos");
  const fs::path shoot = photos.path() / "shoot";
  photo_at(shoot / "a.jpg");
  photo_at(shoot / "day1/b.jpg");
  const std::string nul = shoot.string() + kNul;
  KorvelServer k(home.path());
  ASSERT_TRUE(k.up());

  Json listing = testing_support::dir_images(shoot, true);
  listing["dirPath"] = nul;
  Json export_settings = export_testing::page_form();
  export_settings["exportLocation"]["folderPath"] = nul;
  struct Case {
    std::string command, key;
    Json args;
  };
  const Case cases[] = {
      {"get_images_in_folder", "path", {{"path", nul}, {"includeSubfolders", true}}},
      {"get_dir_images", "dirPath", listing},
      {"sync_folder_images_with_file_system", "folderPath", {{"folderPath", nul}}},
      {"ingest_images", "ingestSettings", {{"ingestSettings", ingest_request(nul, (photos.path() / "lib").string())}}},
      {"ingest_images",
       "ingestSettings",
       {{"ingestSettings", ingest_request(shoot.string(), (photos.path() / "lib").string() + kNul)}}},
      {"get_dir_contents", "dirPath", {{"dirPath", nul}}},
      {"get_folders_in_path", "path", {{"path", nul}}},
      {"get_image", "imagePath", {{"imagePath", (shoot / "a.jpg").string() + kNul}}},
      {"get_thumbnail", "imagePath", {{"imagePath", (shoot / "a.jpg").string() + kNul}}},
      {"add_folder_to_semantic_search", "folderPath", {{"folderPath", nul}}},
      {"remove_folder_from_catalog", "folderPath", {{"folderPath", nul}}},
      {"backup_catalog",
       "backupPath",
       {{"backupPath", (photos.path() / "backups").string() + kNul},
        {"checkIntegrity", false},
        {"optimizeCatalog", false}}},
      {"export_output_paths", "exportSettings", {{"imageIds", {1}}, {"exportSettings", export_settings}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump().substr(0, 200));
    const Json reply = k.call(c.command, c.args, std::chrono::seconds(60));
    ASSERT_TRUE(reply.contains("err")) << reply.dump().substr(0, 300);
    const std::string err = reply["err"].get<std::string>();
    EXPECT_EQ(err.rfind("invalid args `" + c.key + "` for command `" + c.command + "`: the path \"", 0), 0u) << err;
    EXPECT_NE(err.find("holds a NUL character, which no file or folder name can hold"), std::string::npos) << err;
  }
  // Nothing was done: no folder in the catalog, nothing copied or written.
  EXPECT_EQ(k.call("get_catalog_dir_images", {{"dirPath", shoot.string()},
                                              {"sortOption", "name"},
                                              {"sortOrder", "asc"},
                                              {"filters", testing_support::no_filters()}}),
            Json({{"ok", Json::array()}}));
  EXPECT_FALSE(fs::exists(photos.path() / "lib"));
  EXPECT_FALSE(fs::exists(photos.path() / "backups"));
  const long peak = k.peak_rss_kib();
  ASSERT_GT(peak, 0);
  if (kMemoryMeasured) {
    EXPECT_LT(peak, 512L * 1024) << "KiB at the most";
  }
  // And the folder itself is listed as before.
  const Json found = k.call("get_images_in_folder", {{"path", shoot.string()}, {"includeSubfolders", true}});
  ASSERT_TRUE(found.contains("ok")) << found;
  EXPECT_EQ(found["ok"].size(), 2u) << found;
}

// A folder mounted again below itself is the same folder (its device and
// inode): the walks list what is in it once, and do not walk into it again
// (with a mount at every level, until the path was too long).
TEST(PathsHeadless, AFolderMountedBelowItselfIsWalkedOnce) {
  TempDir home("korvel-paths-e2e"), photos("korvel-paths-e2e-photos");
  const fs::path shoot = photos.path() / "shoot";
  photo_at(shoot / "a.jpg");
  photo_at(shoot / "day1/b.jpg");
  if (auto why = testing_support::bind_privately(shoot, shoot / "again"); !why.empty()) GTEST_SKIP() << why;
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{shoot / "again"};
  ASSERT_TRUE(fs::exists(shoot / "again/day1/b.jpg"));

  KorvelServer k(home.path());
  ASSERT_TRUE(k.up());
  const Json found = k.call("get_images_in_folder", {{"path", shoot.string()}, {"includeSubfolders", true}});
  ASSERT_TRUE(found.contains("ok")) << found.dump().substr(0, 300);
  std::vector<std::string> paths;
  for (const auto& f : found["ok"]) paths.push_back(f["library_file"]["image_path"].get<std::string>());
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{(shoot / "a.jpg").string(), (shoot / "day1/b.jpg").string()}));

  // An ingest by copy takes each photo once.
  const fs::path library = photos.path() / "library";
  EXPECT_EQ(k.call("ingest_images", {{"ingestSettings", ingest_request(shoot.string(), library.string())}},
                   std::chrono::seconds(120)),
            Json({{"ok", nullptr}}));
  size_t copied = 0;
  for (const auto& e : fs::recursive_directory_iterator(library))
    if (e.is_regular_file()) ++copied;
  EXPECT_EQ(copied, 2u);
}

// A file that the page is sent as its own bytes is sent only up to a size
// that a window shows: one of 300 MiB (sparse: it takes no disk) is refused
// with its size and the limit, and the server stays small; a photo beside it
// is still shown.
TEST(PathsHeadless, AFileTooLargeToShowIsRefusedWithItsSize) {
  TempDir home("korvel-paths-e2e"), photos("korvel-paths-e2e-photos");
  const fs::path big = photos.path() / "big.jpg", small = photos.path() / "a.jpg";
  photo_at(small);
  {
    const std::string head = testing_support::read_file(small);
    testing_support::write_file(big, head);
    ASSERT_EQ(::truncate(big.c_str(), off_t(300) << 20), 0) << std::strerror(errno);
  }
  KorvelServer k(home.path());
  ASSERT_TRUE(k.up());
  const Json reply = k.call("get_image", {{"imagePath", big.string()}}, std::chrono::seconds(120));
  ASSERT_TRUE(reply.contains("err")) << reply.dump().substr(0, 200);
  EXPECT_EQ(reply["err"],
            "Error getting image " + utils::debug_quoted(big.string() + ": the file is 300 MiB, too large to show "
                                                                        "(files of up to 256 MiB are shown)"));
  if (kMemoryMeasured) {
    EXPECT_LT(k.peak_rss_kib(), 256L * 1024) << "KiB at the most";
  }
  const Json shown = k.call("get_image", {{"imagePath", small.string()}});
  ASSERT_TRUE(shown.contains("ok")) << shown.dump().substr(0, 200);
  EXPECT_EQ(shown["ok"].get<std::string>().rfind("/9j/", 0), 0u) << "a JPEG's own bytes";
}

}  // namespace
