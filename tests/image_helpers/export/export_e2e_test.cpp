// Export through the real binary and its headless transport: the planned
// paths, the files, the progress events on the event stream, and a
// refused request.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "image_fixtures.hpp"
#include "image_helpers/codec.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"
#include "utils/json.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class Korvel {
 public:
  explicit Korvel(const fs::path& data_home)
      : proc_({(testing_support::binary_dir() / "bin" / "korvel").string(), "--serve"},
              {{"XDG_DATA_HOME", data_home.string()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}) {
    const std::string line = proc_.read_line().value_or("");
    auto j = Json::parse(line, nullptr, false);
    if (j.is_object()) {
      token = j.value("token", "");
      const std::string url = j.value("url", "");
      port = std::stoi(url.substr(url.rfind(':') + 1));
    }
  }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(60, 0);
    return c;
  }
  Json invoke(const std::string& command, const Json& args) const {
    auto c = client();
    auto res = c.Post(("/ipc/" + command).c_str(), {{"Authorization", "Bearer " + token}}, args.dump(),
                      "application/json");
    if (!res || res->status != 200) return Json("no answer");
    return Json::parse(res->body);
  }
  std::string token;
  int port = 0;

 private:
  testing_support::Process proc_;
};

Json export_form(const fs::path& folder) {
  return Json::parse(R"({
    "exportLocation": {"exportToOption": "specific_folder", "folderPath": "", "subfolder": "",
                       "existingFileAction": "ask_what_to_do"},
    "fileRenaming": {"enableRenaming": true, "renameTo": "filename_sequence", "customName": "untitled",
                     "startNumber": 1, "fileExtensionsCase": "lower"},
    "fileSettings": {"imageFormat": "jpeg", "quality": 80, "limitSizeEnabled": false, "colorSpace": "srgb",
                     "bitDepth": "8", "hdrOutput": false},
    "imageSizing": {"resizeEnabled": true, "resizeToFit": "long_edge", "enlarge": false,
                    "resizeWidth": 1000, "resizeHeight": 1000, "resizeSize": 100, "resizeSizeMegapixels": 5,
                    "resizeIn": "pixels", "resizeResolution": 240, "resizeResolutionIn": "pixels_per_inch"}
  })")
      .patch(Json::array({{{"op", "replace"}, {"path", "/exportLocation/folderPath"}, {"value", folder.string()}}}));
}

TEST(ExportHeadless, ExportsWithProgressOnTheEventStream) {
  testing_support::TempDir home("korvel-export-e2e"), photos("korvel-export-e2e-photos");
  Korvel k(home.path());
  ASSERT_FALSE(k.token.empty());
  const fs::path shoot = photos.path() / "shoot", out = photos.path() / "out";
  fs::create_directories(shoot);
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) fixtures::write_jpeg(shoot / name, fixtures::quadrants(400, 300));
  const Json no_filters = Json::parse(
      R"({"attributeFilter": {}, "textFilter": null, "metadataFilters": [], "semanticSearchText": null})");
  Json added = k.invoke("get_dir_images", {{"dirPath", shoot.string()}, {"sortOption", "name"}, {"sortOrder", "asc"},
                                           {"filters", no_filters}, {"includeSubfolders", false}});
  ASSERT_TRUE(added.contains("ok")) << added;
  ASSERT_EQ(added["ok"].size(), 3u);
  Json ids = Json::array();
  for (const auto& img : added["ok"]) ids.push_back(img["id"]);

  Json planned = k.invoke("export_output_paths", {{"imageIds", ids}, {"exportSettings", export_form(out)}});
  ASSERT_TRUE(planned.contains("ok")) << planned;
  ASSERT_EQ(planned["ok"].size(), 3u);

  std::mutex mu;
  std::string stream;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    auto c = k.client();
    c.Get(("/events?token=" + k.token).c_str(), [&](const char* data, size_t n) {
      std::lock_guard lock(mu);
      stream.append(data, n);
      return !stop.load();
    });
  });
  // The stream is listening once a first event comes through it.
  auto seen_text = [&] {
    std::lock_guard lock(mu);
    return stream;
  };
  for (int i = 0; i < 100 && seen_text().find("event: app-closing") == std::string::npos; ++i) {
    k.client().Post("/window/close", {{"Authorization", "Bearer " + k.token}}, "", "application/json");
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(seen_text().find("event: app-closing"), std::string::npos);

  Json reply = k.invoke("export_images", {{"imageIds", ids}, {"exportSettings", export_form(out)}});
  EXPECT_EQ(reply, Json({{"ok", Json::array()}}));
  // The three events, in order (the stream is another connection, so they
  // may reach this reader after the reply).
  std::string seen;
  for (int i = 0; i < 100; ++i) {
    seen = seen_text();
    if (seen.find("data: 100.0\n") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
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
    if (!img.ok()) { ADD_FAILURE() << p; continue; }
    EXPECT_EQ(img->width, 100u);
    EXPECT_EQ(img->height, 75u);
  }
  // Now every target exists.
  Json again = k.invoke("export_output_paths", {{"imageIds", ids}, {"exportSettings", export_form(out)}});
  for (const auto& p : again["ok"]) EXPECT_EQ(p["exists"], true);

  Json bad = export_form(out);
  bad["fileSettings"]["colorSpace"] = "rec_2020";
  EXPECT_EQ(k.invoke("export_images", {{"imageIds", ids}, {"exportSettings", bad}}),
            Json({{"err", "invalid args `exportSettings` for command `export_images`: unknown variant `rec_2020`, "
                          "expected one of `srgb`, `display_p3`, `adobe_rgb`, `prophoto_rgb`, `rec2020`"}}));

  stop = true;
  // One more event ends the reader.
  k.client().Post("/window/close", {{"Authorization", "Bearer " + k.token}}, "", "application/json");
  reader.join();
}

}  // namespace
