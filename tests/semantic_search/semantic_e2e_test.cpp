// Semantic search through the real binary and its headless transport: a
// full-size model with random weights in a model cache of the test's own.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <cmath>
#include <chrono>
#include <sstream>
#include <thread>

#include "bmp_writer.hpp"
#include "semantic_search/clip.hpp"
#include "semantic_search/index_store.hpp"
#include "semantic_search/preprocess.hpp"
#include "semantic_search/search.hpp"
#include "support/korvel_server.hpp"
#include "support/test_support.hpp"
#include "utils/json.hpp"
#include "weights_writer.hpp"

namespace semantic_search {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* kCommit = "fedcba9876543210fedcba9876543210fedcba98";
const char* kClosedEndpoint = "http://127.0.0.1:9";

// One model cache for the whole suite: writing 600 MB once is enough.
class ModelCache {
 public:
  static const fs::path& path() {
    static ModelCache cache;
    return cache.dir_.path();
  }

 private:
  ModelCache() {
    fs::path repo = dir_.path() / "models--openai--clip-vit-base-patch32";
    fs::create_directories(repo / "refs/refs/pr");
    fs::create_directories(repo / "snapshots" / kCommit);
    testing_support::write_file(repo / "refs/refs/pr/15", kCommit);
    fs::create_symlink(shared_random_vit_b_32(testing_support::binary_dir(), 11),
                       repo / "snapshots" / kCommit / "model.safetensors");
    fs::copy_file(testing_support::binary_dir() / "fixtures/clip/tokenizer.json",
                  repo / "snapshots" / kCommit / "tokenizer.json");
  }
  testing_support::TempDir dir_{"korvel-model-cache"};
};

using testing_support::KorvelServer;

// The binary on `data_home`, its model read from `cache` and no hub to reach.
testing_support::ServeOptions model_from(const fs::path& cache) {
  testing_support::ServeOptions o;
  o.env = {{"HF_HUB_CACHE", cache.string()}, {"HF_ENDPOINT", kClosedEndpoint}};
  return o;
}

// A folder of six generated images (five decodable, one TIFF the embedder
// does not read), added to the catalog; gives the ids by file name.
std::map<std::string, int64_t> add_photos(const KorvelServer& k, const fs::path& folder) {
  fs::create_directories(folder);
  const uint8_t colours[5][3] = {{250, 10, 10}, {10, 250, 10}, {10, 10, 250}, {240, 240, 240}, {20, 20, 20}};
  for (int i = 0; i < 5; ++i) {
    auto img = solid(64 + 16 * i, 48, colours[i][0], colours[i][1], colours[i][2]);
    for (uint32_t x = 0; x < img.width; x += 3) img.pixels[x * 3] = uint8_t(x * 4);  // some texture
    write_bmp24(folder / ("p" + std::to_string(i) + ".bmp"), img);
  }
  testing_support::write_file(folder / "scan.tiff", "II*\0not really a tiff");
  Json added = k.call("get_dir_images", testing_support::dir_images(folder));
  std::map<std::string, int64_t> ids;
  for (const auto& im : added["ok"]) ids[im["original_file_name"]] = im["id"];
  return ids;
}

// image id -> stored vector, read back from the catalog's rows.
std::map<int64_t, std::vector<float>> stored_vectors(const fs::path& db_file) {
  std::map<int64_t, std::vector<float>> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return out;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "select image_id, embedding from image_embedding", -1, &st, nullptr);
  while (st && sqlite3_step(st) == SQLITE_ROW) {
    std::string text = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    std::string values = text.substr(0, text.find('\n'));
    std::replace(values.begin(), values.end(), '[', ' ');
    std::replace(values.begin(), values.end(), ']', ' ');
    std::replace(values.begin(), values.end(), ',', ' ');
    std::stringstream ss(values);
    std::vector<float> v;
    for (float f; ss >> f;) v.push_back(f);
    out[sqlite3_column_int64(st, 0)] = v;
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

Json search(const KorvelServer& k, const fs::path& folder, const Json& text) {
  Json filters = testing_support::no_filters();
  filters["semanticSearchText"] = text;
  return k.call("get_catalog_dir_images",
                {{"dirPath", folder.string()}, {"sortOption", "name"}, {"sortOrder", "asc"}, {"filters", filters}});
}

std::vector<std::string> names_of(const Json& reply) {
  std::vector<std::string> out;
  for (const auto& im : reply["ok"]) out.push_back(im["original_file_name"]);
  return out;
}

std::vector<int64_t> ids_of(const Json& reply) {
  std::vector<int64_t> out;
  for (const auto& im : reply["ok"]) out.push_back(im["id"]);
  return out;
}

const std::vector<std::string> kAllByName = {"p0.bmp", "p1.bmp", "p2.bmp", "p3.bmp", "p4.bmp", "scan.tiff"};

TEST(SemanticEndToEnd, IndexesAFolderAndRanksBySimilarity) {
  testing_support::TempDir home("korvel-sem-e2e");
  KorvelServer k(home.path(), model_from(ModelCache::path()));
  ASSERT_FALSE(k.token.empty());
  fs::path folder = home.path() / "photos";
  auto ids = add_photos(k, folder);
  ASSERT_EQ(ids.size(), 6u);

  testing_support::EventStream events(k);
  ASSERT_TRUE(events.connected());
  EXPECT_EQ(k.call("get_semantic_search_status", Json::object()),
            Json::parse(R"({"ok": {"available": true, "reason": null}})"));
  EXPECT_EQ(k.call("add_folder_to_semantic_search", {{"folderPath", folder.string()}}), Json({{"ok", nullptr}}));
  // One row and one index entry per decodable image; the TIFF has neither.
  auto vectors = stored_vectors(k.data_dir() / "korvel_database.db");
  ASSERT_EQ(vectors.size(), 5u);
  EXPECT_EQ(vectors.count(ids["scan.tiff"]), 0u);
  for (auto& [id, v] : vectors) ASSERT_EQ(v.size(), 512u) << id;
  auto entries = index_entry_count(index_file_in(k.data_dir().string()));
  ASSERT_TRUE(entries.ok());
  EXPECT_EQ(*entries, 5);
  // Each row holds the features of its own file (images are decoded ahead
  // of the model during a run).
  auto model = model_from_file(shared_random_vit_b_32(testing_support::binary_dir(), 11).string());
  ASSERT_TRUE(model.ok());
  for (int i = 0; i < 5; ++i) {
    std::string name = "p" + std::to_string(i) + ".bmp";
    auto pixels = load_image((folder / name).string());
    ASSERT_TRUE(pixels.ok());
    auto want = (*model)->image_features(*Tensor::stack({*pixels}));
    ASSERT_TRUE(want.ok());
    const auto& got = vectors[ids[name]];
    for (int d = 0; d < 512; d += 37) EXPECT_NEAR(got[d], want->f32()[d], 1e-3 + 1e-3 * std::fabs(got[d])) << name;
  }
  // The run's last status arrives whatever the rate limit let through
  // before. (On a busy machine the start-up job may still be going over the
  // folder, and its closing status may come after it.)
  const Json last = Json::parse(R"({"job_name": "Indexing", "total": 6, "current": 6,
                                    "affected_images": [], "errors": []})");
  std::vector<Json> statuses;
  EXPECT_TRUE(events.wait_until(
      [&] {
        statuses = events.payloads("job-progress");
        return std::find(statuses.begin(), statuses.end(), last) != statuses.end();
      },
      60s))
      << Json(statuses).dump();

  // Again: only the TIFF is tried (and fails) again; nothing is added twice.
  EXPECT_EQ(k.call("add_folder_to_semantic_search", {{"folderPath", folder.string()}}), Json({{"ok", nullptr}}));
  EXPECT_EQ(stored_vectors(k.data_dir() / "korvel_database.db").size(), 5u);
  EXPECT_EQ(*index_entry_count(index_file_in(k.data_dir().string())), 5);

  // The ranking is the one the stored vectors give for the query vector.
  const std::string text = "a red square";
  auto query = text_embedding(text, HubClient(HubSettings{ModelCache::path().string(), kClosedEndpoint}));
  ASSERT_TRUE(query.ok()) << query.error().display;
  std::vector<std::pair<float, int64_t>> scored;
  for (auto& [id, v] : vectors) {
    double dot = 0;
    for (int i = 0; i < 512; ++i) dot += double(v[i]) * (*query)[i];
    scored.push_back({float(dot), id});
  }
  std::sort(scored.begin(), scored.end(), [](auto& a, auto& b) { return a.first > b.first; });
  RawHits hits;
  for (int i = 0; i < 20; ++i) {
    bool have = i < int(scored.size());
    hits.scores.push_back(have ? scored[i].first : -3.4e38f);
    hits.labels.push_back(have ? scored[i].second : -1);
  }
  std::vector<int64_t> want = select_matches(hits);
  ASSERT_FALSE(want.empty());
  Json found = search(k, folder, text);
  ASSERT_TRUE(found.contains("ok")) << found;
  EXPECT_EQ(ids_of(found), want);

  // Texts that cannot be searched leave the list unfiltered, in its order.
  std::string long_text;
  for (int i = 0; i < 90; ++i) long_text += "dog ";
  for (const Json& t : {Json("   "), Json(""), Json(long_text), Json(nullptr)})
    EXPECT_EQ(names_of(search(k, folder, t)), kAllByName) << t;
}

TEST(SemanticEndToEnd, EmptyIndexMatchesNothing) {
  testing_support::TempDir home("korvel-sem-empty");
  KorvelServer k(home.path(), model_from(ModelCache::path()));
  ASSERT_FALSE(k.token.empty());
  fs::path folder = home.path() / "photos";
  add_photos(k, folder);
  Json found = search(k, folder, "a dog");
  ASSERT_TRUE(found.contains("ok")) << found;
  EXPECT_TRUE(found["ok"].empty()) << found;
}

// The files of `folder` that were opened while `run` ran.
std::vector<std::string> files_opened_during(const fs::path& folder, const std::function<void()>& run) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return {"(no inotify)"};
  ::inotify_add_watch(fd, folder.c_str(), IN_OPEN);
  run();
  std::vector<std::string> opened;
  alignas(inotify_event) char buf[8192];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      auto* e = reinterpret_cast<inotify_event*>(p);
      if (e->len > 0) opened.push_back(e->name);
      p += sizeof(inotify_event) + e->len;
    }
  }
  ::close(fd);
  return opened;
}

bool is_model_missing(const Json& text) {
  return text.is_string() && text.get<std::string>().rfind(kModelMissingText, 0) == 0 &&
         text.get<std::string>().find("model.safetensors") != std::string::npos;
}

TEST(SemanticEndToEnd, OfflineFirstUseFailsAtOnceAndTheSearchSaysWhy) {
  testing_support::TempDir home("korvel-sem-offline");
  testing_support::TempDir empty_cache("korvel-sem-nocache");
  KorvelServer k(home.path(), model_from(empty_cache.path()));
  ASSERT_FALSE(k.token.empty());
  fs::path folder = home.path() / "photos";
  add_photos(k, folder);
  testing_support::EventStream events(k);
  ASSERT_TRUE(events.connected());

  // The run fails before it decodes a single photo, and says why.
  Json run;
  auto opened = files_opened_during(folder, [&] {
    run = k.call("add_folder_to_semantic_search", {{"folderPath", folder.string()}});
  });
  EXPECT_TRUE(opened.empty()) << opened.front();
  ASSERT_TRUE(run.contains("err")) << run;
  EXPECT_TRUE(is_model_missing(run["err"])) << run;
  EXPECT_TRUE(stored_vectors(k.data_dir() / "korvel_database.db").empty());
  EXPECT_FALSE(fs::exists(index_file_in(k.data_dir().string())));
  std::vector<Json> statuses;
  ASSERT_TRUE(events.wait_until([&] { return !(statuses = events.payloads("job-progress")).empty(); }));
  EXPECT_EQ(statuses.back()["total"], 6);
  EXPECT_EQ(statuses.back()["current"], 0);
  ASSERT_EQ(statuses.back()["errors"].size(), 1u) << statuses.back();
  EXPECT_EQ(statuses.back()["errors"][0]["message"], run["err"]);

  // The search gives the unfiltered list, and the page can learn why.
  EXPECT_EQ(names_of(search(k, folder, "a dog")), kAllByName);
  Json status = k.call("get_semantic_search_status", Json::object());
  ASSERT_TRUE(status.contains("ok")) << status;
  EXPECT_EQ(status["ok"]["available"], false);
  EXPECT_TRUE(is_model_missing(status["ok"]["reason"])) << status;

  // The indexing after an ingest ends as failed too, never as done.
  fs::path card = home.path() / "card";
  fs::create_directories(card);
  write_bmp24(card / "c0.bmp", solid(40, 30, 90, 90, 200));
  write_bmp24(card / "c1.bmp", solid(30, 40, 200, 90, 90));
  Json add = Json::parse(R"({"fileDisposition": {"type": "add"}, "includeSubfolders": false,
                             "ingestSuspectedDuplicates": false, "selectedImages": []})");
  add["selectedFolderPaths"] = Json::array({card.string()});
  const std::size_t before = events.payloads("job-progress").size();
  EXPECT_EQ(k.call("ingest_images", {{"ingestSettings", add}}), Json({{"ok", nullptr}}));
  Json failed;
  ASSERT_TRUE(events.wait_until([&] {
    statuses = events.payloads("job-progress");
    for (std::size_t i = before; i < statuses.size(); ++i)
      if (statuses[i]["total"] == 2 && !statuses[i]["errors"].empty()) failed = statuses[i];
    return !failed.is_null();
  }));
  EXPECT_EQ(failed["current"], 0);
  EXPECT_TRUE(is_model_missing(failed["errors"][0]["message"])) << failed;
  for (std::size_t i = before; i < statuses.size(); ++i)
    EXPECT_FALSE(statuses[i]["errors"].empty() && statuses[i]["current"] == statuses[i]["total"]) << statuses[i];
  // Still serving.
  EXPECT_TRUE(k.call("get_tags", Json::object()).contains("ok"));
}

// A hub on loopback that takes every connection and never answers; counts
// the connections.
class SilentHub {
 public:
  SilentHub() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        held_.push_back(c);
      }
    });
  }
  ~SilentHub() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
    for (int c : held_) ::close(c);
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::size_t connections() {
    std::lock_guard lock(mu_);
    return held_.size();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> held_;
};

// A hub that never answers is waited for once (the download gives up on
// its low-speed limit); the searches of the next minutes neither wait for
// it nor try it again, and the page can learn why they were not applied.
TEST(SemanticEndToEnd, AHubThatNeverAnswersIsWaitedForOnce) {
  SilentHub hub;
  ASSERT_FALSE(hub.endpoint().ends_with(":0"));
  testing_support::TempDir home("korvel-sem-silent");
  testing_support::ServeOptions o;
  o.env = {{"HF_HUB_CACHE", (home.path() / "no-cache").string()}, {"HF_ENDPOINT", hub.endpoint()}};
  KorvelServer k(home.path(), o);
  ASSERT_FALSE(k.token.empty());
  fs::path folder = home.path() / "photos";
  add_photos(k, folder);
  EXPECT_EQ(names_of(search(k, folder, "church")), kAllByName);
  EXPECT_EQ(hub.connections(), 1u);
  // Past the half minute after which a failed download used to be tried
  // again (the hub was then waited for at every such search).
  std::this_thread::sleep_for(35s);
  EXPECT_EQ(names_of(search(k, folder, "a church")), kAllByName);
  Json status = k.call("get_semantic_search_status", Json::object());
  ASSERT_TRUE(status.contains("ok")) << status;
  EXPECT_EQ(status["ok"]["available"], false);
  EXPECT_TRUE(is_model_missing(status["ok"]["reason"])) << status;
  Json run = k.call("add_folder_to_semantic_search", {{"folderPath", folder.string()}});
  EXPECT_TRUE(run.contains("err") && is_model_missing(run["err"])) << run;
  EXPECT_EQ(hub.connections(), 1u);
}

TEST(SemanticEndToEnd, CommandArgumentsAreChecked) {
  testing_support::TempDir home("korvel-sem-args");
  KorvelServer k(home.path(), model_from(home.path() / "no-cache"));
  ASSERT_FALSE(k.token.empty());
  Json missing = k.call("add_folder_to_semantic_search", Json::object());
  ASSERT_TRUE(missing.contains("err")) << missing;
  EXPECT_NE(missing["err"].get<std::string>().find("folderPath"), std::string::npos);
  // A path that is no catalog folder has no images: nothing to do.
  EXPECT_EQ(k.call("add_folder_to_semantic_search", {{"folderPath", "/no/such/folder"}}), Json({{"ok", nullptr}}));
}

// The rows of image_embedding: how many, and for how many images.
std::pair<int64_t, int64_t> embedding_rows(const fs::path& db_file) {
  std::pair<int64_t, int64_t> out{-1, -1};
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "select count(*), count(distinct image_id) from image_embedding", -1, &st, nullptr);
    if (st && sqlite3_step(st) == SQLITE_ROW) out = {sqlite3_column_int64(st, 0), sqlite3_column_int64(st, 1)};
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

// Indexing runs of one process go one at a time: a run asked for while
// another is under way waits for it, then finds what it left to do. Side by
// side, both took the same images for unembedded and wrote them twice; and
// a folder removed and added again while its run still wrote was indexed
// beside that run. The first run is held still (a test route) once it has
// written its first image, so the second certainly comes while it runs.
TEST(SemanticEndToEnd, AnIndexingRunWaitsForTheOneBeforeIt) {
  testing_support::TempDir home("korvel-sem-queue");
  auto o = model_from(ModelCache::path());
  o.env["KORVEL_TEST_HOOKS"] = "1";
  o.env["KORVEL_LOG"] = "Korvel=info";
  KorvelServer k(home.path(), o);
  ASSERT_FALSE(k.token.empty());
  const fs::path db_file = k.data_dir() / "korvel_database.db";
  const fs::path folder = home.path() / "photos";
  auto hold = [&](bool held) {
    auto res = k.client().Post("/test/hold", k.auth(), Json({{"step", "indexing"}, {"held", held}}).dump(),
                               "application/json");
    return res && res->status == 200;
  };
  // Waits until `done` holds, reading the log meanwhile so that the server
  // never blocks on a full pipe; false after a bound that only a hung run
  // reaches.
  auto wait_until = [&](const std::function<bool()>& done) {
    for (auto end = std::chrono::steady_clock::now() + 240s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(20ms)) {
      (void)k.process().stderr_text();
      if (done()) return true;
    }
    return false;
  };
  const Json index_it = {{"folderPath", folder.string()}};
  // A run of the folder, held once it has written an image; `meanwhile`;
  // a second run of the folder; then the first is let go. True when the
  // second waited for the first (as the log says) rather than ending while
  // the first was held.
  auto second_run_waits = [&](const std::function<void()>& meanwhile) {
    EXPECT_TRUE(hold(true));
    const int64_t rows = embedding_rows(db_file).first;
    Json first, second;
    std::atomic<bool> second_done{false};
    std::thread a([&] { first = k.call("add_folder_to_semantic_search", index_it, 600s); });
    EXPECT_TRUE(wait_until([&] { return embedding_rows(db_file).first > rows; })) << k.process().stderr_text();
    meanwhile();
    const size_t log_before = k.process().stderr_text().size();
    std::thread b([&] {
      second = k.call("add_folder_to_semantic_search", index_it, 600s);
      second_done = true;
    });
    EXPECT_TRUE(wait_until(
        [&] { return second_done || k.process().stderr_text().find("waits for ", log_before) != std::string::npos; }));
    const bool waited = !second_done;
    EXPECT_TRUE(hold(false));
    a.join();
    b.join();
    EXPECT_EQ(first, Json({{"ok", nullptr}}));
    EXPECT_EQ(second, Json({{"ok", nullptr}}));
    return waited;
  };

  auto ids = add_photos(k, folder);
  ASSERT_EQ(ids.size(), 6u);
  // (The start-up job may be the run that is held, if it came to the
  // folder first: it is a run like the others.)
  EXPECT_TRUE(second_run_waits([] {}));
  // Every decodable image once.
  EXPECT_EQ(embedding_rows(db_file), (std::pair<int64_t, int64_t>{5, 5}));

  // The folder goes and comes back under new ids while its run is held.
  ASSERT_EQ(k.call("remove_folder_from_catalog", index_it), Json({{"ok", nullptr}}));
  ASSERT_EQ(embedding_rows(db_file), (std::pair<int64_t, int64_t>{0, 0}));
  std::map<std::string, int64_t> again;
  ids = add_photos(k, folder);
  EXPECT_TRUE(second_run_waits([&] {
    EXPECT_EQ(k.call("remove_folder_from_catalog", index_it), Json({{"ok", nullptr}}));
    again = add_photos(k, folder);
  }));
  ASSERT_EQ(again.size(), 6u);
  EXPECT_NE(again["p0.bmp"], ids["p0.bmp"]);
  // Every decodable image of the folder as it is now, once; the removed
  // images nowhere.
  EXPECT_EQ(embedding_rows(db_file), (std::pair<int64_t, int64_t>{5, 5}));
  auto vectors = stored_vectors(db_file);
  for (const auto& [name, id] : again) EXPECT_EQ(vectors.count(id), name == "scan.tiff" ? 0u : 1u) << name;
  auto entries = index_entry_count(index_file_in(k.data_dir().string()));
  ASSERT_TRUE(entries.ok());
  EXPECT_EQ(*entries, 5);
}

}  // namespace
}  // namespace semantic_search
