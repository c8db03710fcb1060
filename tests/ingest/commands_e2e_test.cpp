// Ingest, synchronisation and folder removal through the real binary and
// its loopback transport, with the page's events read from /events.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "ingest_test_support.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"
#include "utils/json.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ingest_testing::bytes_of;
using ingest_testing::write_jpeg;
using testing_support::TempDir;

namespace {

// `korvel --serve` on a fresh data folder, with its event stream recorded.
class Korvel {
 public:
  explicit Korvel(const fs::path& data_home)
      : proc_({(testing_support::binary_dir() / "bin" / "korvel").string(), "--serve"},
              {{"XDG_DATA_HOME", data_home.string()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}) {
    auto j = Json::parse(proc_.read_line().value_or(""), nullptr, false);
    if (!j.is_object()) return;
    std::string url = j.value("url", "");
    token_ = j.value("token", "");
    port_ = std::stoi(url.substr(url.rfind(':') + 1));
    events_thread_ = std::thread([this] { read_events(); });
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return connected_; });
  }
  ~Korvel() {
    proc_.kill();
    proc_.wait(10s);
    if (events_thread_.joinable()) events_thread_.join();
  }
  bool up() const { return port_ > 0 && connected_; }
  pid_t pid() const { return proc_.pid(); }
  void kill() { proc_.kill(); proc_.wait(10s); }

  Json invoke(const std::string& command, const Json& args) const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(120, 0);
    auto res = c.Post(("/ipc/" + command).c_str(), {{"Authorization", "Bearer " + token_}}, args.dump(),
                      "application/json");
    if (!res) return Json("no response");
    return Json::parse(res->body, nullptr, false);
  }
  void send_event(const std::string& name) const {
    httplib::Client c("127.0.0.1", port_);
    c.Post(("/event/" + name).c_str(), {{"Authorization", "Bearer " + token_}}, "null", "application/json");
  }

  // The payloads of `event` so far.
  std::vector<Json> events(const std::string& event) {
    std::lock_guard lock(mu_);
    std::vector<Json> out;
    for (const auto& [name, payload] : events_)
      if (name == event) out.push_back(payload);
    return out;
  }
  // Waits until `done` holds for the recorded events.
  bool wait_until(const std::function<bool()>& done, std::chrono::seconds timeout = 30s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }

 private:
  void read_events() {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(3600, 0);
    std::string buffer;
    c.Get(("/events?token=" + token_).c_str(), [&](const char* data, size_t len) {
      buffer.append(data, len);
      {
        std::lock_guard lock(mu_);
        connected_ = true;
      }
      cv_.notify_all();
      size_t end;
      while ((end = buffer.find("\n\n")) != std::string::npos) {
        std::string frame = buffer.substr(0, end);
        buffer.erase(0, end + 2);
        std::string name, data_text;
        size_t pos = 0;
        while (pos < frame.size()) {
          size_t nl = frame.find('\n', pos);
          std::string line = frame.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
          if (line.rfind("event: ", 0) == 0) name = line.substr(7);
          if (line.rfind("data: ", 0) == 0) data_text = line.substr(6);
          pos = nl == std::string::npos ? frame.size() : nl + 1;
        }
        if (name.empty()) continue;
        std::lock_guard lock(mu_);
        events_.emplace_back(name, Json::parse(data_text, nullptr, false));
      }
      return true;
    });
  }

  testing_support::Process proc_;
  std::string token_;
  int port_ = 0;
  std::thread events_thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool connected_ = false;
  std::vector<std::pair<std::string, Json>> events_;
};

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

const Json kNoFilters = Json::parse(
    R"({"attributeFilter": {}, "textFilter": null, "metadataFilters": [], "semanticSearchText": null})");

size_t catalog_count(Korvel& k, const fs::path& folder) {
  Json r = k.invoke("get_catalog_dir_images", {{"dirPath", folder.string()}, {"sortOption", "name"},
                                               {"sortOrder", "asc"}, {"filters", kNoFilters}});
  return r.contains("ok") ? r["ok"].size() : static_cast<size_t>(-1);
}

bool final_event_seen(Korvel& k, size_t ingests) {
  size_t finals = 0;
  for (const auto& e : k.events("ingest-progress")) finals += e == Json::array({Json::array(), 100.0});
  return finals >= ingests;
}

size_t result_count(Korvel& k) {
  size_t n = 0;
  for (const auto& e : k.events("ingest-progress")) n += e[0].size();
  return n;
}

TEST(IngestCommands, IngestSyncAndRemoveThroughTheBinary) {
  TempDir home("korvel-ingest-home"), work("korvel-ingest-work");
  Korvel k(home.path());
  ASSERT_TRUE(k.up());
  const fs::path card = work / "card", library = work / "library";
  for (int i = 0; i < 8; ++i) write_jpeg(card / (i % 2 ? "100CANON" : "") / ("IMG_" + std::to_string(i) + ".jpg"), 16, 16, i);

  // A request that fails to read changes nothing.
  Json bad = request("copy", card, library);
  bad.erase("selectedImages");
  EXPECT_EQ(k.invoke("ingest_images", {{"ingestSettings", bad}}),
            Json({{"err", "invalid args `ingestSettings` for command `ingest_images`: missing field `selectedImages`"}}));
  EXPECT_FALSE(fs::exists(library));

  EXPECT_EQ(k.invoke("ingest_images", {{"ingestSettings", request("copy", card, library)}}), Json({{"ok", nullptr}}));
  ASSERT_TRUE(k.wait_until([&] { return final_event_seen(k, 1); }));
  auto progress = k.events("ingest-progress");
  EXPECT_EQ(progress.front(), Json::array({Json::array(), 3.0}));
  EXPECT_EQ(result_count(k), 8u);
  EXPECT_TRUE(fs::exists(library / "100CANON" / "IMG_1.jpg"));
  EXPECT_EQ(catalog_count(k, library), 8u);
  // The indexing after the ingest ends with its own status.
  EXPECT_TRUE(k.wait_until([&] {
    for (const auto& e : k.events("job-progress"))
      if (e == Json({{"job_name", "Indexing"}, {"total", 10}, {"current", 10}, {"affected_images", Json::array()},
                     {"errors", Json::array()}}))
        return true;
    return false;
  }));

  // Sync adds a new file in a subfolder and keeps the rows of files gone
  // from the disk.
  write_jpeg(library / "new" / "IMG_new.jpg", 16, 16, 99);
  fs::remove(library / "IMG_0.jpg");
  EXPECT_EQ(k.invoke("sync_folder_images_with_file_system", {{"folderPath", library.string()}}), Json({{"ok", nullptr}}));
  EXPECT_EQ(catalog_count(k, library), 9u);
  EXPECT_EQ(k.invoke("sync_folder_images_with_file_system", {{"folderPath", library.string()}}), Json({{"ok", nullptr}}));
  EXPECT_EQ(catalog_count(k, library), 9u);
  // A folder that is gone (an unmounted card) empties nothing.
  fs::rename(library, work / "elsewhere");
  EXPECT_EQ(k.invoke("sync_folder_images_with_file_system", {{"folderPath", library.string()}}), Json({{"ok", nullptr}}));
  EXPECT_EQ(catalog_count(k, library), 9u);
  fs::rename(work / "elsewhere", library);

  // Removal takes the folder and its subfolders from the catalog only.
  EXPECT_EQ(k.invoke("remove_folder_from_catalog", {{"folderPath", library.string()}}), Json({{"ok", nullptr}}));
  EXPECT_EQ(catalog_count(k, library), 0u);
  EXPECT_TRUE(fs::exists(library / "100CANON" / "IMG_1.jpg"));
  Json missing = k.invoke("remove_folder_from_catalog", {{"folderPath", library.string()}});
  ASSERT_TRUE(missing.contains("err")) << missing;
  EXPECT_EQ(missing["err"].get<std::string>().rfind("Error removing folder from catalog ", 0), 0u) << missing;

  // An add of the card catalogues the files where they lie.
  EXPECT_EQ(k.invoke("ingest_images", {{"ingestSettings", request("add", card, {})}}), Json({{"ok", nullptr}}));
  EXPECT_EQ(catalog_count(k, card), 8u);
}

TEST(IngestCommands, CancelAnswersAndTruncatesNothing) {
  TempDir home("korvel-ingest-home"), work("korvel-ingest-work");
  Korvel k(home.path());
  ASSERT_TRUE(k.up());
  const fs::path card = work / "card", library = work / "library";
  const int n = 1000;
  for (int i = 0; i < n; ++i) write_jpeg(card / ("d" + std::to_string(i % 5)) / ("IMG_" + std::to_string(i) + ".jpg"), 16, 16, i);
  Json answer;
  std::thread call([&] { answer = k.invoke("ingest_images", {{"ingestSettings", request("copy", card, library)}}); });
  // Cancel as soon as the ingest has begun (its first event).
  ASSERT_TRUE(k.wait_until([&] { return !k.events("ingest-progress").empty(); }));
  k.send_event("cancel-ingest");
  call.join();
  EXPECT_EQ(answer, Json({{"ok", nullptr}}));
  ASSERT_TRUE(k.wait_until([&] { return final_event_seen(k, 1); }));
  EXPECT_EQ(k.events("ingest-progress").back(), Json::array({Json::array(), 100.0}));
  size_t results = result_count(k);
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
    Korvel k(home.path());
    ASSERT_TRUE(k.up());
    std::thread call([&] { (void)k.invoke("ingest_images", {{"ingestSettings", request("move", card, library)}}); });
    // Kill once some photos have been moved and others are on their way.
    bool started = k.wait_until([&] {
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
}

}  // namespace
