// Export through the real binary and its headless transport: the planned
// paths, the files, the progress events on the event stream, and a
// refused request.
#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "export_form.hpp"
#include "image_fixtures.hpp"
#include "image_helpers/codec.hpp"
#include "support/korvel_server.hpp"
#include "support/test_support.hpp"
#include "utils/json.hpp"

namespace fs = std::filesystem;

namespace {

// The page's form, renaming to a sequence and fitting the long edge into
// 100 px, at quality 80.
Json export_form(const fs::path& folder) {
  return export_testing::form(
      {{"exportLocation", {{"folderPath", folder.string()}}},
       {"fileRenaming", {{"enableRenaming", true}, {"renameTo", "filename_sequence"}}},
       {"fileSettings", {{"quality", 80}}},
       {"imageSizing", {{"resizeEnabled", true}, {"resizeToFit", "long_edge"}, {"resizeSize", 100}}}});
}

TEST(ExportHeadless, ExportsWithProgressOnTheEventStream) {
  testing_support::TempDir home("korvel-export-e2e"), photos("korvel-export-e2e-photos");
  testing_support::KorvelServer k(home.path());
  ASSERT_FALSE(k.token.empty());
  const fs::path shoot = photos.path() / "shoot", out = photos.path() / "out";
  fs::create_directories(shoot);
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg"})
    fixtures::write_jpeg(shoot / name, fixtures::quadrants(400, 300));
  const Json no_filters = testing_support::no_filters();
  Json added = k.call("get_dir_images", {{"dirPath", shoot.string()},
                                         {"sortOption", "name"},
                                         {"sortOrder", "asc"},
                                         {"filters", no_filters},
                                         {"includeSubfolders", false}});
  ASSERT_TRUE(added.contains("ok")) << added;
  ASSERT_EQ(added["ok"].size(), 3u);
  Json ids = Json::array();
  for (const auto& img : added["ok"]) ids.push_back(img["id"]);

  Json planned = k.call("export_output_paths", {{"imageIds", ids}, {"exportSettings", export_form(out)}});
  ASSERT_TRUE(planned.contains("ok")) << planned;
  ASSERT_EQ(planned["ok"].size(), 3u);

  testing_support::EventStream events(k);
  ASSERT_TRUE(events.connected());
  // A first event comes through the stream.
  EXPECT_EQ(k.request_close(), 200);
  EXPECT_TRUE(events.wait_for_text("event: app-closing"));

  Json reply = k.call("export_images", {{"imageIds", ids}, {"exportSettings", export_form(out)}});
  EXPECT_EQ(reply, Json({{"ok", Json::array()}}));
  // The three events, in order (the stream is another connection, so they
  // may reach this reader after the reply).
  events.wait_for_text("data: 100.0\n", std::chrono::seconds(10));
  const std::string seen = events.text();
  const size_t first = seen.find("event: export-progress\ndata: 33.333333333333336\n");
  const size_t second = seen.find("event: export-progress\ndata: 66.66666666666667\n");
  const size_t third = seen.find("event: export-progress\ndata: 100.0\n");
  EXPECT_NE(first, std::string::npos) << seen;
  EXPECT_NE(second, std::string::npos) << seen;
  EXPECT_NE(third, std::string::npos) << seen;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);

  for (const auto& p : planned["ok"]) {
    EXPECT_TRUE(fs::exists(p["path"].get<std::string>())) << p;
    auto img = image_helpers::decode_file(p["path"].get<std::string>(), image_helpers::ImageFormat::Jpeg);
    if (!img.ok()) {
      ADD_FAILURE() << p;
      continue;
    }
    EXPECT_EQ(img->width, 100u);
    EXPECT_EQ(img->height, 75u);
  }
  // Now every target exists.
  Json again = k.call("export_output_paths", {{"imageIds", ids}, {"exportSettings", export_form(out)}});
  for (const auto& p : again["ok"]) EXPECT_EQ(p["exists"], true);

  Json bad = export_form(out);
  bad["fileSettings"]["colorSpace"] = "rec_2020";
  EXPECT_EQ(k.call("export_images", {{"imageIds", ids}, {"exportSettings", bad}}),
            Json({{"err",
                   "invalid args `exportSettings` for command `export_images`: unknown variant `rec_2020`, "
                   "expected one of `srgb`, `display_p3`, `adobe_rgb`, `prophoto_rgb`, `rec2020`"}}));
}

// An export killed while it wrote leaves a hidden temporary in the export
// folder; the next export into that folder removes it, and only it.
TEST(ExportHeadless, NextExportRemovesOnlyAKilledExportsLeftover) {
  testing_support::TempDir home("korvel-export-e2e"), photos("korvel-export-e2e-photos");
  const fs::path shoot = photos.path() / "shoot", out = photos.path() / "out";
  fs::create_directories(shoot);
  fs::create_directories(out);
  fixtures::write_jpeg(shoot / "a.jpg", fixtures::quadrants(40, 30));
  // The leftover of a writer that has ended, beside files that only look
  // alike: one of a writer still running, and the user's own.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string stale = ".a-1.jpeg.korvel-" + std::to_string(gone) + "-00c0ffee00c0ffee.tmp";
  const std::string running = ".a-1.jpeg.korvel-" + std::to_string(::getpid()) + "-1.tmp";
  for (const std::string& name :
       {stale, running, std::string("a-1.jpeg.tmp"), std::string(".a-1.jpeg.korvel-notes.tmp")})
    testing_support::write_file(out / name, "kept bytes");

  testing_support::KorvelServer k(home.path());
  ASSERT_FALSE(k.token.empty());
  Json added = k.call("get_dir_images", {{"dirPath", shoot.string()},
                                         {"sortOption", "name"},
                                         {"sortOrder", "asc"},
                                         {"filters", testing_support::no_filters()},
                                         {"includeSubfolders", false}});
  ASSERT_TRUE(added.contains("ok")) << added;
  ASSERT_EQ(added["ok"].size(), 1u);
  Json reply = k.call("export_images",
                      {{"imageIds", Json::array({added["ok"][0]["id"]})}, {"exportSettings", export_form(out)}});
  EXPECT_EQ(reply, Json({{"ok", Json::array()}}));
  EXPECT_FALSE(fs::exists(out / stale));
  for (const std::string& name : {running, std::string("a-1.jpeg.tmp"), std::string(".a-1.jpeg.korvel-notes.tmp")})
    EXPECT_EQ(testing_support::read_file(out / name), "kept bytes") << name;
  EXPECT_TRUE(fs::exists(out / "a-1.jpeg"));
}

// The resident memory of a process, in MiB; -1 when it is gone.
double resident_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      double kib = 0;
      in >> kib;
      return kib / 1024.0;
    }
  }
  return -1;
}

// Once its exports are done and it idles, the server gives their memory
// back: its resident size returns to within twice its size at start, after
// exports of several images at once in the formats whose encoders take the
// most (the threads that ran them each had left a heap of up to 64 MiB).
TEST(ExportHeadless, AnIdleServerGivesBackWhatItsExportsTook) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer's allocator, not the program's, holds the memory here";
#endif
  testing_support::TempDir home("korvel-export-e2e"), photos("korvel-export-e2e-photos");
  testing_support::KorvelServer k(home.path());
  ASSERT_FALSE(k.token.empty());
  const fs::path shoot = photos.path() / "shoot", out = photos.path() / "out";
  fs::create_directories(shoot);
  for (int i = 0; i < 3; ++i) {
    image_helpers::RgbImage img{3000, 2000, std::vector<uint8_t>(size_t(3000) * 2000 * 3)};
    uint32_t r = uint32_t(i + 1) * 2654435761u;
    for (size_t p = 0; p < img.pixels.size(); ++p)
      img.pixels[p] = uint8_t((p / 3 % 3000) / 12 + ((r = r * 1664525u + 1013904223u) >> 28));
    fixtures::write_jpeg(shoot / ("IMG_" + std::to_string(i) + ".jpg"), img);
  }
  Json added = k.call("get_dir_images", {{"dirPath", shoot.string()},
                                         {"sortOption", "name"},
                                         {"sortOrder", "asc"},
                                         {"filters", testing_support::no_filters()},
                                         {"includeSubfolders", false}});
  ASSERT_TRUE(added.contains("ok")) << added;
  Json ids = Json::array();
  for (const auto& img : added["ok"]) ids.push_back(img["id"]);
  ASSERT_EQ(ids.size(), 3u);
  const double fresh = resident_mib(k.pid());
  ASSERT_GT(fresh, 0);
  for (const char* format : {"jpeg_xl", "webp", "avif", "png"}) {
    const Json settings = export_testing::form(
        {{"exportLocation", {{"folderPath", (out / format).string()}}}, {"fileSettings", {{"imageFormat", format}}}});
    EXPECT_EQ(k.call("export_images", {{"imageIds", ids}, {"exportSettings", settings}}), Json({{"ok", Json::array()}}))
        << format;
  }
  // Given back once no job has run for a moment: waited for, not timed.
  double idle = resident_mib(k.pid());
  for (int i = 0; i < 600 && idle > 2 * fresh; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    idle = resident_mib(k.pid());
  }
  EXPECT_LE(idle, 2 * fresh) << "MiB idle after the exports, against " << fresh << " MiB at start";
}

}  // namespace
