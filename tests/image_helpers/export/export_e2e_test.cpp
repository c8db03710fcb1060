// Export through the real binary and its headless transport: the planned
// paths, the files, the progress events on the event stream, and a
// refused request.
#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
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

// The images of a folder, added to the catalog by listing it; their ids by
// file name.
std::map<std::string, Json> add_folder(const testing_support::KorvelServer& k, const fs::path& dir) {
  Json added = k.call("get_dir_images", testing_support::dir_images(dir, true), std::chrono::seconds(300));
  EXPECT_TRUE(added.contains("ok")) << added.dump().substr(0, 300);
  std::map<std::string, Json> ids;
  if (added.contains("ok"))
    for (const auto& img : added["ok"]) ids[img["original_file_name"].get<std::string>()] = img["id"];
  return ids;
}

// The regular files below a folder.
std::vector<fs::path> list_files(const fs::path& dir) {
  std::vector<fs::path> files;
  if (!fs::exists(dir)) return files;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) files.push_back(e.path());
  return files;
}

Json id_list(const std::map<std::string, Json>& ids) {
  Json list = Json::array();
  for (const auto& [name, id] : ids) list.push_back(id);
  return list;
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
  Json added = k.call("get_dir_images", testing_support::dir_images(shoot));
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
  Json added = k.call("get_dir_images", testing_support::dir_images(shoot));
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

// Every camera sample that exports as JPEG exports as PNG too, also those
// whose carried colour profile is a copy of sRGB that libpng knows to be
// broken (it only warns about it); the profile is carried on unchanged.
TEST(ExportHeadless, EveryCameraSampleExportsAsJpegAndAsPng) {
  testing_support::TempDir home("korvel-export-e2e"), photos("korvel-export-e2e-photos");
  testing_support::KorvelServer k(home.path());
  ASSERT_FALSE(k.token.empty());
  const fs::path shoot = photos.path() / "shoot", out = photos.path() / "out";
  fs::copy(testing_support::photos_dir(), shoot, fs::copy_options::recursive);
  const auto ids = add_folder(k, shoot);
  ASSERT_GE(ids.size(), 30u);
  for (const char* format : {"jpeg", "png"}) {
    SCOPED_TRACE(format);
    const Json settings = export_testing::form(
        {{"exportLocation", {{"folderPath", (out / format).string()}}},
         {"fileSettings", {{"imageFormat", format}}},
         {"imageSizing", {{"resizeEnabled", true}, {"resizeToFit", "long_edge"}, {"resizeSize", 64}}}});
    const Json reply = k.call("export_images", {{"imageIds", id_list(ids)}, {"exportSettings", settings}},
                              std::chrono::seconds(600));
    EXPECT_EQ(reply, Json({{"ok", Json::array()}})) << reply.dump().substr(0, 600);
    EXPECT_EQ(list_files(out / format).size(), ids.size());
  }
  // The broken sRGB copy travels as it came, as in the JPEG.
  for (const char* name : {"Canon_40D", "Nikon_D70", "Pentax_K10D"}) {
    SCOPED_TRACE(name);
    const std::string png = testing_support::read_file(out / "png" / (std::string(name) + ".png"));
    auto decoded = image_helpers::decode_memory(reinterpret_cast<const uint8_t*>(png.data()), png.size(),
                                                image_helpers::ImageFormat::Png);
    ASSERT_TRUE(decoded.ok()) << decoded.error().display;
    EXPECT_EQ(std::max(decoded->width, decoded->height), 64u);
    EXPECT_NE(png.find("iCCP"), std::string::npos) << "the profile is carried";
  }
}

// A JPEG damaged as the single-image view still shows it (cut short in its
// image data, without its end marker, or broken off by a stray marker) is
// exported too, the part the data no longer reaches in grey; one cut
// before its image data, which no view shows, fails with a clear error.
TEST(ExportHeadless, DamagedJpegsThatAreShownAreExported) {
  testing_support::TempDir home("korvel-export-e2e"), photos("korvel-export-e2e-photos");
  testing_support::KorvelServer k(home.path());
  ASSERT_FALSE(k.token.empty());
  const fs::path shoot = photos.path() / "shoot", out = photos.path() / "out";
  fs::create_directories(shoot);
  const std::string good = testing_support::read_file(testing_support::photos_dir() / "jpg/Canon_40D.jpg");
  // Where the image data begins: after the start-of-scan segment.
  size_t data = 2;
  while (data + 4 <= good.size() && uint8_t(good[data + 1]) != 0xDA)
    data += 2 + (size_t(uint8_t(good[data + 2])) << 8 | uint8_t(good[data + 3]));
  ASSERT_LT(data + 4, good.size());
  data += 2 + (size_t(uint8_t(good[data + 2])) << 8 | uint8_t(good[data + 3]));
  const size_t length = good.size() - data;
  std::string marker = good;
  marker[data + length / 3] = char(0xFF);
  marker[data + length / 3 + 1] = char(0x83);
  const std::pair<std::string, std::string> shown[] = {
      {"good.jpg", good},
      {"cut30.jpg", good.substr(0, data + length * 3 / 10)},
      {"cut60.jpg", good.substr(0, data + length * 6 / 10)},
      {"cut90.jpg", good.substr(0, data + length * 9 / 10)},
      {"no_end.jpg", good.substr(0, good.size() - 2)},
      {"stray_marker.jpg", marker},
  };
  for (const auto& [name, bytes] : shown) testing_support::write_file(shoot / name, bytes);
  testing_support::write_file(shoot / "cut_header.jpg", good.substr(0, data - 10));
  const auto ids = add_folder(k, shoot);
  ASSERT_EQ(ids.size(), 7u);
  const Json settings = export_testing::form(
      {{"exportLocation", {{"folderPath", out.string()}}}, {"fileSettings", {{"imageFormat", "png"}}}});
  const Json reply = k.call("export_images", {{"imageIds", id_list(ids)}, {"exportSettings", settings}});
  ASSERT_TRUE(reply.contains("ok")) << reply;
  ASSERT_EQ(reply["ok"].size(), 1u) << reply;
  EXPECT_EQ(reply["ok"][0]["imageId"], ids.at("cut_header.jpg"));
  EXPECT_EQ(reply["ok"][0]["errorMessage"].get<std::string>().rfind("Error opening image \"" +
                                                                        (shoot / "cut_header.jpg").string() + "\" ",
                                                                    0),
            0u)
      << reply;
  EXPECT_NE(reply["ok"][0]["errorMessage"].get<std::string>().find("Premature end of JPEG file"), std::string::npos)
      << reply;
  EXPECT_FALSE(fs::exists(out / "cut_header.png"));
  auto pixels = [&](const std::string& name) {
    const std::string png = testing_support::read_file(out / name);
    auto d = image_helpers::decode_memory(reinterpret_cast<const uint8_t*>(png.data()), png.size(),
                                          image_helpers::ImageFormat::Png);
    EXPECT_TRUE(d.ok()) << name;
    return d.ok() ? image_helpers::to_rgb8(*d) : image_helpers::RgbImage{};
  };
  const auto whole = pixels("good.png");
  ASSERT_GT(whole.width, 0u);
  const size_t row = size_t(whole.width) * 3;
  for (const auto& [name, bytes] : shown) {
    if (name == "good.jpg") continue;
    SCOPED_TRACE(name);
    const auto img = pixels(fs::path(name).replace_extension(".png").string());
    ASSERT_EQ(img.width, whole.width);
    ASSERT_EQ(img.height, whole.height);
    EXPECT_TRUE(std::equal(img.pixels.begin(), img.pixels.begin() + std::ptrdiff_t(row), whole.pixels.begin()))
        << "the first row as in the whole photo";
    if (name != "no_end.jpg") {
      const uint8_t* last = img.pixels.data() + img.pixels.size() - 3;
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(int(last[c]), 128, 2) << "grey where the data ends";
    }
  }
}

// A custom name or a subfolder that leads out of the chosen folder (also out of the photo's own folder), and a custom
// name that would leave only the extension (a hidden ".jpeg", "-1.jpeg" or "   .jpeg"), are refused as a whole, with
// the text the page's form shows, and nothing is written; a custom name that is not in use is not looked at.
TEST(ExportHeadless, NamesAndSubfoldersThatLeadOutOfTheFolderOrSayNothingAreRefused) {
  testing_support::TempDir home("korvel-export-e2e"), photos("korvel-export-e2e-photos");
  testing_support::KorvelServer k(home.path());
  ASSERT_FALSE(k.token.empty());
  const fs::path shoot = photos.path() / "shoot", out = photos.path() / "deep/out";
  fs::create_directories(shoot);
  fixtures::write_jpeg(shoot / "a.jpg", fixtures::quadrants(40, 30));
  const auto ids = add_folder(k, shoot);
  ASSERT_EQ(ids.size(), 1u);
  const std::string name_text = "A file name cannot contain a slash (/), two dots (..) or a NUL character";
  auto custom = [](const char* rename_to, const char* name) {
    return Json{{"fileRenaming", {{"enableRenaming", true}, {"renameTo", rename_to}, {"customName", name}}}};
  };
  const std::string blank_text = "A file name cannot be empty or only blanks";
  auto below = [](const std::string& subfolder, const char* to = "specific_folder") {
    return Json{{"exportLocation", {{"subfolder", subfolder}, {"exportToOption", to}}}};
  };
  const std::string outside = " leads outside the chosen folder (\"..\" is not allowed)";
  const std::pair<Json, std::string> refused[] = {
      {custom("custom_name", "../escaped"), name_text},
      {custom("custom_name_sequence", "../../escaped"), name_text},
      {custom("custom_name", "day/one"), name_text},
      {custom("custom_name", ".."), name_text},
      {custom("custom_name", ""), blank_text},
      {custom("custom_name_sequence", ""), blank_text},
      {custom("custom_name", "   "), blank_text},
      {custom("custom_name_sequence", " \t"), blank_text},
      {below(".."), "the subfolder \"..\"" + outside},
      {below("../../y"), "the subfolder \"../../y\"" + outside},
      {below("a/../../../z"), "the subfolder \"a/../../../z\"" + outside},
      {below("x/.."), "the subfolder \"x/..\"" + outside},
      {below("../sfo", "same_folder_as_original_photo"), "the subfolder \"../sfo\"" + outside},
      {below((photos.path() / "abs").string()),
       "the subfolder \"" + (photos.path() / "abs").string() +
           "\" is an absolute path; give a folder name inside the chosen folder"},
  };
  for (const auto& [patch, text] : refused) {
    SCOPED_TRACE(patch.dump());
    Json settings = export_testing::form(patch);
    if (settings["exportLocation"]["exportToOption"] == "specific_folder")
      settings["exportLocation"]["folderPath"] = out.string();
    EXPECT_EQ(k.call("export_images", {{"imageIds", id_list(ids)}, {"exportSettings", settings}}),
              Json({{"err", "Error exporting images " + utils::debug_quoted(text)}}));
    EXPECT_EQ(k.call("export_output_paths", {{"imageIds", id_list(ids)}, {"exportSettings", settings}}),
              Json({{"err", "Error getting export output paths " + utils::debug_quoted(text)}}));
  }
  EXPECT_FALSE(fs::exists(photos.path() / "deep"));
  EXPECT_FALSE(fs::exists(photos.path() / "escaped"));
  EXPECT_EQ(list_files(photos.path()).size(), 1u) << "only the photo";
  for (const auto& e : fs::directory_iterator(photos.path())) EXPECT_EQ(e.path(), shoot) << "no folder made beside it";
  // Not in use (renaming off, or a pattern without the custom name), and a
  // nested subfolder: exported below the folder.
  for (const auto& [rename_to, enabled] : {std::pair{"custom_name", false}, std::pair{"filename_sequence", true}}) {
    Json settings = export_testing::form(
        {{"exportLocation", {{"folderPath", out.string()}, {"subfolder", "2024/trip"}}},
         {"fileRenaming", {{"enableRenaming", enabled}, {"renameTo", rename_to}, {"customName", "../escaped"}}}});
    EXPECT_EQ(k.call("export_images", {{"imageIds", id_list(ids)}, {"exportSettings", settings}}),
              Json({{"ok", Json::array()}}));
  }
  EXPECT_TRUE(fs::exists(out / "2024/trip/a.jpeg"));
  EXPECT_TRUE(fs::exists(out / "2024/trip/a-1.jpeg"));
  EXPECT_FALSE(fs::exists(photos.path() / "deep/escaped.jpeg"));
}

// A NUL character ends a name for the file system: a custom name "a\0b"
// would be written as "a", and with "choose new name" every numbered name
// would be "a" again, so the search for a free one never ended. Such a name,
// and a folder with one, are refused as the others that lead elsewhere,
// for every action on an existing file, and nothing is written.
TEST(ExportHeadless, NamesWithANulCharacterAreRefused) {
  testing_support::TempDir home("korvel-export-e2e"), photos("korvel-export-e2e-photos");
  testing_support::KorvelServer k(home.path());
  ASSERT_FALSE(k.token.empty());
  const fs::path shoot = photos.path() / "shoot", out = photos.path() / "out";
  fs::create_directories(shoot);
  fs::create_directories(out);
  fixtures::write_jpeg(shoot / "a.jpg", fixtures::quadrants(40, 30));
  // What the cut name would hit.
  testing_support::write_file(out / "a", "kept");
  const auto ids = add_folder(k, shoot);
  ASSERT_EQ(ids.size(), 1u);
  const std::string name_text = "A file name cannot contain a slash (/), two dots (..) or a NUL character";
  const std::string with_nul("a\0b", 3);
  for (const char* action : {"overwrite_without_warning", "skip", "choose_new_name", "ask_what_to_do"}) {
    for (const char* rename_to : {"custom_name", "custom_name_sequence"}) {
      SCOPED_TRACE(std::string(action) + ", " + rename_to);
      Json settings = export_testing::form(
          {{"exportLocation", {{"folderPath", out.string()}, {"existingFileAction", action}}},
           {"fileRenaming", {{"enableRenaming", true}, {"renameTo", rename_to}, {"customName", with_nul}}}});
      const Json args = {{"imageIds", id_list(ids)}, {"exportSettings", settings}};
      EXPECT_EQ(k.call("export_output_paths", args, std::chrono::seconds(60)),
                Json({{"err", "Error getting export output paths " + utils::debug_quoted(name_text)}}));
      EXPECT_EQ(k.call("export_images", args, std::chrono::seconds(60)),
                Json({{"err", "Error exporting images " + utils::debug_quoted(name_text)}}));
    }
  }
  for (const std::string& field : {std::string("folderPath"), std::string("subfolder")}) {
    SCOPED_TRACE(field);
    Json location = {{"folderPath", out.string()}, {"existingFileAction", "choose_new_name"}};
    location[field] = location.value(field, std::string()) + std::string("\0/elsewhere", 11);
    Json settings = export_testing::form({{"exportLocation", location}});
    const Json args = {{"imageIds", id_list(ids)}, {"exportSettings", settings}};
    for (const char* command : {"export_output_paths", "export_images"}) {
      Json r = k.call(command, args, std::chrono::seconds(60));
      ASSERT_TRUE(r.contains("err")) << command << ": " << r;
      EXPECT_NE(r["err"].get<std::string>().find("holds a NUL character"), std::string::npos) << r;
    }
  }
  EXPECT_EQ(list_files(out), std::vector<fs::path>{out / "a"});
  EXPECT_EQ(testing_support::read_file(out / "a"), "kept");
  EXPECT_FALSE(fs::exists(photos.path() / "elsewhere"));
  EXPECT_FALSE(fs::exists(out / "elsewhere"));
}

}  // namespace
