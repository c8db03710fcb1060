// The real korvel binary through its headless transport.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "support/process.hpp"
#include "support/test_support.hpp"
#include "utils/json.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// `korvel --serve` on a fresh data folder; the first stdout line gives the
// address and the token.
class Korvel {
 public:
  explicit Korvel(const fs::path& data_home)
      : proc_({(testing_support::binary_dir() / "bin" / "korvel").string(), "--serve"},
              {{"XDG_DATA_HOME", data_home.string()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}) {
    first_line = proc_.read_line().value_or("");
    auto j = Json::parse(first_line, nullptr, false);
    if (j.is_object()) {
      url = j.value("url", "");
      token = j.value("token", "");
      port = std::stoi(url.substr(url.rfind(':') + 1));
    }
  }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(30, 0);
    return c;
  }
  // POST /ipc/<command>: the parsed answer ({"ok": ...} or {"err": ...}).
  Json invoke(const std::string& command, const Json& args) const {
    auto c = client();
    httplib::Headers h = {{"Authorization", "Bearer " + token}};
    auto res = c.Post(("/ipc/" + command).c_str(), h, args.dump(), "application/json");
    if (!res) return Json("no response");
    if (res->status != 200) return Json(res->status);
    return Json::parse(res->body);
  }
  std::string first_line, url, token;
  int port = 0;

 private:
  testing_support::Process proc_;
};

class Headless : public ::testing::Test {
 protected:
  testing_support::TempDir home_{"korvel-e2e"};
};

TEST_F(Headless, StartsOnFreshFolderAndAnswersCommands) {
  Korvel k(home_.path());
  ASSERT_FALSE(k.token.empty()) << k.first_line;
  EXPECT_EQ(k.url, "http://127.0.0.1:" + std::to_string(k.port) + "/");
  EXPECT_TRUE(fs::exists(home_.path() / "in.dravel.korvel" / "korvel_database.db"));

  EXPECT_TRUE(k.invoke("get_mount_paths", Json::object())["ok"].is_array());
  EXPECT_EQ(k.invoke("get_metadata", Json::object()),
            Json({{"err", "invalid args `imageId` for command `get_metadata`: command get_metadata missing required "
                          "key imageId"}}));
  EXPECT_EQ(k.invoke("no_such_command", Json::object()), Json({{"err", "Command no_such_command not found"}}));
  EXPECT_EQ(k.invoke("get_tags", Json::object()), Json({{"ok", Json::array()}}));

  // The page itself is public.
  auto page = k.client().Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("Korvel"), std::string::npos);
}

TEST_F(Headless, CatalogRoundTripOnCameraFiles) {
  Korvel k(home_.path());
  ASSERT_FALSE(k.token.empty());
  testing_support::TempDir photos("korvel-e2e-photos");
  fs::path folder = photos.path() / "shoot";
  fs::create_directories(folder);
  for (const char* name : {"Canon_40D.jpg", "Nikon_D70.jpg", "Pentax_K10D.jpg"})
    fs::copy_file(testing_support::photos_dir() / "jpg" / name, folder / name);
  const Json no_filters = Json::parse(R"({"attributeFilter": {}, "textFilter": null, "metadataFilters": [],
                                          "semanticSearchText": null})");
  Json args = {{"dirPath", folder.string()}, {"sortOption", "name"}, {"sortOrder", "asc"},
               {"filters", no_filters}, {"includeSubfolders", false}};
  Json added = k.invoke("get_dir_images", args);
  ASSERT_TRUE(added.contains("ok")) << added;
  ASSERT_EQ(added["ok"].size(), 3u);
  EXPECT_EQ(added["ok"][0]["original_file_name"], "Canon_40D.jpg");
  int64_t canon = added["ok"][0]["id"], nikon = added["ok"][1]["id"];

  EXPECT_EQ(k.invoke("update_image_attribute", {{"imageIds", {canon}}, {"attribute", "rating"}, {"value", "4"}}),
            Json({{"ok", nullptr}}));
  Json rated = no_filters;
  rated["attributeFilter"]["rating"] = 3;
  Json listed = k.invoke("get_catalog_dir_images", {{"dirPath", photos.path().string()}, {"sortOption", "name"},
                                                    {"sortOrder", "asc"}, {"filters", rated}});
  ASSERT_EQ(listed["ok"].size(), 1u) << listed;
  EXPECT_EQ(listed["ok"][0]["id"], canon);
  EXPECT_EQ(listed["ok"][0]["rating"], 4);

  Json metadata = k.invoke("get_metadata", {{"imageId", canon}});
  ASSERT_TRUE(metadata["ok"].is_array()) << metadata;
  EXPECT_EQ(metadata["ok"][0]["camera_make"], "Canon");

  Json deleted = k.invoke("delete_images", {{"imageIds", {nikon}}});
  EXPECT_EQ(deleted, Json({{"ok", {{"errors", Json::array()}}}}));
  EXPECT_FALSE(fs::exists(folder / "Nikon_D70.jpg"));
  EXPECT_EQ(k.invoke("get_catalog_dir_images", {{"dirPath", folder.string()}, {"sortOption", "name"},
                                                {"sortOrder", "asc"}, {"filters", no_filters}})["ok"].size(),
            2u);

  fs::path backups = photos.path() / "backups";
  EXPECT_EQ(k.invoke("backup_catalog", {{"backupPath", backups.string()}, {"checkIntegrity", true},
                                        {"optimizeCatalog", false}}),
            Json({{"ok", nullptr}}));
  ASSERT_TRUE(fs::exists(backups));
  int files = 0;
  for (const auto& e : fs::directory_iterator(backups)) {
    ++files;
    EXPECT_EQ(e.path().filename().string().rfind("korvel_catalog_backup_", 0), 0u);
  }
  EXPECT_EQ(files, 1);
}

TEST_F(Headless, RefusesWrongTokenAndForeignHost) {
  Korvel k(home_.path());
  ASSERT_FALSE(k.token.empty());
  auto c = k.client();
  auto none = c.Post("/ipc/get_tags", "{}", "application/json");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 401);
  auto wrong = c.Post("/ipc/get_tags", {{"Authorization", "Bearer x" + k.token}}, "{}", "application/json");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
  auto events = c.Get("/events?token=bad");
  ASSERT_TRUE(events);
  EXPECT_EQ(events->status, 401);
  auto close = c.Post("/window/close", "", "application/json");
  ASSERT_TRUE(close);
  EXPECT_EQ(close->status, 401);
  // A page of another origin that learnt the token still cannot get in.
  auto foreign = c.Post("/ipc/get_tags", {{"Authorization", "Bearer " + k.token}, {"Host", "evil.example:80"}}, "{}",
                        "application/json");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  auto foreign_page = c.Get("/", {{"Host", "attacker.test:" + std::to_string(k.port)}});
  ASSERT_TRUE(foreign_page);
  EXPECT_EQ(foreign_page->status, 403);
}

TEST_F(Headless, EventsReachTheStream) {
  Korvel k(home_.path());
  ASSERT_FALSE(k.token.empty());
  std::mutex mu;
  std::string received;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    auto c = k.client();
    c.Get(("/events?token=" + k.token).c_str(), [&](const char* data, size_t n) {
      std::lock_guard lock(mu);
      received.append(data, n);
      return !stop.load();
    });
  });
  std::this_thread::sleep_for(300ms);
  auto c = k.client();
  auto close = c.Post("/window/close", {{"Authorization", "Bearer " + k.token}}, "", "application/json");
  ASSERT_TRUE(close);
  EXPECT_EQ(k.invoke("fire_lot_of_events", Json::object()), Json({{"ok", nullptr}}));
  bool both = false;
  for (int i = 0; i < 100 && !both; ++i) {
    std::this_thread::sleep_for(100ms);
    std::lock_guard lock(mu);
    both = received.find("event: app-closing\ndata: \"blah\"") != std::string::npos &&
           received.find("event: job-progress\ndata: {\"job_name\":\"Indexing\",\"total\":4000,\"current\":2,") !=
               std::string::npos;
  }
  EXPECT_TRUE(both) << received;
  // The close was refused: the process still serves.
  EXPECT_TRUE(k.invoke("get_mount_paths", Json::object()).contains("ok"));
  stop = true;
  // Any further event ends the reader.
  c.Post("/window/close", {{"Authorization", "Bearer " + k.token}}, "", "application/json");
  reader.join();
}

}  // namespace
