// The thumbnail service and its cache, on a catalog file of the test's own
// with real image files.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "db/migrate.hpp"
#include "image_fixtures.hpp"
#include "image_helpers/image_helpers.hpp"
#include "main/commands.hpp"
#include "support/test_support.hpp"
#include "thumbnail_generator/thumbnail_service.hpp"

namespace {

namespace fs = std::filesystem;
using namespace thumbnail_generator;
using namespace std::chrono_literals;
using testing_support::TempDir;

// A migrated catalog in a temporary folder with its two pools.
class Catalog {
 public:
  Catalog() {
    db::ConnectOptions o;
    o.path = (dir_ / "korvel_database.db").string();
    o.create_if_missing = true;
    o.journal_mode = "WAL";
    db::PoolOptions w;
    w.max_connections = 100;
    write_.emplace(db::Pool::connect(o, w).value());
    auto conn = write_->acquire();
    EXPECT_TRUE(db::apply_migrations(**conn, db::embedded_migrations()).ok());
    db::PoolOptions r;
    r.max_connections = 20;
    read_.emplace(db::Pool::connect(o, r).value());
  }
  CachePools pools() const {
    return {[p = *read_] { return p; }, [p = *write_] { return p; }};
  }
  int64_t rows(const fs::path& path) const {
    return read_->fetch_one(db::Query("SELECT count(*) FROM thumbnail WHERE path=?").bind(path.string()))
        .value()
        .i64_at(0)
        .value();
  }
  void exec(const std::string& sql) const { ASSERT_TRUE(write_->acquire().value()->execute_script(sql).ok()); }
  const fs::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_{"korvel-thumbs"};
  std::optional<db::Pool> read_, write_;
};

void set_mtime(const fs::path& p, std::chrono::seconds from_now) {
  fs::last_write_time(p, fs::file_time_type::clock::now() + from_now);
}

image_helpers::DecodedImage decode_png(const std::string& base64) {
  const auto bytes = fixtures::base64_decode(base64);
  return image_helpers::decode_memory(bytes.data(), bytes.size(), image_helpers::ImageFormat::Png).value();
}

TEST(MakeThumbnail, MissThenHitAlsoAfterTheFileIsGone) {
  Catalog cat;
  TempDir photos;
  const fs::path p = photos / "wide.jpg";
  fixtures::write_jpeg(p, fixtures::quadrants(1200, 800), 6);
  set_mtime(p, -60s);
  auto first = make_thumbnail(p.string(), 500, cat.pools());
  ASSERT_TRUE(first.ok()) << first.error().display;
  const auto img = decode_png(*first);
  EXPECT_EQ(img.width, 333u) << "upright by its EXIF orientation";
  EXPECT_EQ(img.height, 500u);
  EXPECT_EQ(cat.rows(p), 1);
  auto second = make_thumbnail(p.string(), 500, cat.pools());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(cat.rows(p), 1) << "a hit stores nothing";
  fs::remove(p);
  auto gone = make_thumbnail(p.string(), 500, cat.pools());
  ASSERT_TRUE(gone.ok()) << gone.error().display;
  EXPECT_EQ(*gone, *first);
}

TEST(MakeThumbnail, FileChangedAfterItsRowGetsANewThumbnail) {
  Catalog cat;
  TempDir photos;
  const fs::path p = photos / "a.png";
  fixtures::write_png(p, fixtures::quadrants(40, 20));
  set_mtime(p, -60s);
  auto old_thumb = make_thumbnail(p.string(), 500, cat.pools());
  ASSERT_TRUE(old_thumb.ok());
  EXPECT_EQ(decode_png(*old_thumb).width, 40u);
  // Retouched elsewhere: a new size, a modification time after the row.
  fixtures::write_png(p, fixtures::quadrants(20, 40));
  set_mtime(p, 5s);
  auto fresh = make_thumbnail(p.string(), 500, cat.pools());
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(decode_png(*fresh).width, 20u);
  EXPECT_EQ(cat.rows(p), 2);
  // The newest row wins once it is newer than the file again.
  set_mtime(p, -30s);
  fs::remove(p);
  EXPECT_EQ(*make_thumbnail(p.string(), 500, cat.pools()), *fresh);
}

TEST(MakeThumbnail, FallsBackToTheWholeFileAndStoresNothing) {
  Catalog cat;
  TempDir photos;
  const fs::path p = photos / "broken.jpg";
  testing_support::write_file(p, "not a jpeg at all");
  auto r = make_thumbnail(p.string(), 500, cat.pools());
  ASSERT_TRUE(r.ok()) << r.error().display;
  EXPECT_EQ(*r, image_helpers::base64_encode(reinterpret_cast<const uint8_t*>("not a jpeg at all"), 17));
  EXPECT_EQ(cat.rows(p), 0);
  // Neither can be had: the request fails with the whole-image error.
  auto missing = make_thumbnail((photos / "missing.jpg").string(), 500, cat.pools());
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().display.find("No such file"), std::string::npos);
}

TEST(MakeThumbnail, InsertFailureRejectsTheRequestAndTheNextOneMakesItAgain) {
  Catalog cat;
  TempDir photos;
  const fs::path p = photos / "a.jpg";
  fixtures::write_jpeg(p, fixtures::quadrants(64, 48));
  set_mtime(p, -60s);
  cat.exec("CREATE TRIGGER refuse BEFORE INSERT ON thumbnail BEGIN SELECT RAISE(ABORT, 'thumbnail table is full'); END;");
  auto r = make_thumbnail(p.string(), 500, cat.pools());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().display.find("thumbnail table is full"), std::string::npos) << r.error().display;
  EXPECT_EQ(cat.rows(p), 0);
  cat.exec("DROP TRIGGER refuse;");
  EXPECT_TRUE(make_thumbnail(p.string(), 500, cat.pools()).ok());
  EXPECT_EQ(cat.rows(p), 1);
}

TEST(Service, SizesAndServiceErrorTexts) {
  const std::pair<unsigned, size_t> counts[] = {{0, 1}, {1, 1}, {2, 1}, {8, 7}, {64, 63}};
  for (auto [cpus, workers] : counts) EXPECT_EQ(worker_count_for(cpus), workers) << cpus;
  const std::tuple<ServiceError, const char*, const char*> texts[] = {
      {ServiceError::cancelled(), "Request was cancelled", "Cancelled"},
      {ServiceError::send_error("channel closed"), "Send error: channel closed", "SendError(\"channel closed\")"},
      {ServiceError::receive_error("channel closed"), "Receive error: channel closed",
       "ReceiveError(\"channel closed\")"},
  };
  for (const auto& [e, display, debug] : texts) {
    EXPECT_EQ(e.to_error().display, display);
    EXPECT_EQ(e.to_error().debug, debug);
  }
}

// Real files through the service and the command, several at once.
TEST(Service, ServesRealFilesThroughTheCommand) {
  Catalog cat;
  TempDir photos;
  ServiceOptions o;
  o.workers = 3;
  o.pools = cat.pools();
  auto service = ThumbnailService::create(o);
  EXPECT_EQ(service->worker_count(), 3u);
  EXPECT_EQ(service->queue_capacity(), 3u);
  AppState state;
  state.thumbnail_service = std::make_shared<platform::rt::RwLock<std::shared_ptr<ThumbnailService>>>(service);
  std::vector<fs::path> files;
  for (int i = 0; i < 12; ++i) {
    files.push_back(photos / ("p" + std::to_string(i) + (i % 2 ? ".png" : ".jpg")));
    fixtures::write_any(files.back(), fixtures::quadrants(300 + i, 200));
  }
  std::vector<std::future<commands::Reply>> replies;
  for (const auto& f : files) {
    replies.push_back(std::async(std::launch::async, [&state, f] { return commands::get_thumbnail(state, f.string()); }));
  }
  for (size_t i = 0; i < files.size(); ++i) {
    auto r = replies[i].get();
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(decode_png(r.value().get<std::string>()).width, 300u + i);
  }
  auto missing = commands::get_thumbnail(state, (photos / "nope.gif").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message().rfind("Error creating thumbnail \"", 0), 0u) << missing.message();
}

// A gate that the test opens: work blocks on it so that requests are held
// "in the making" while others wait in the queue.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> started{0};
  void wait() {
    ++started;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

void wait_until(const std::function<bool()>& f) {
  for (int i = 0; i < 2000 && !f(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(f());
}

// Queued callers get "Error creating thumbnail Cancelled", those being
// made get their thumbnails, and the service serves afterwards. Repeated,
// so that races show (and under ThreadSanitizer).
TEST(Service, CancelAnswersQueuedRequestsAndFinishesTheOthers) {
  const int rounds = 4;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    Gate gate;
    ServiceOptions o;
    o.workers = 2;
    o.work = [&gate](const std::string& path) -> ThumbnailResult {
      if (path.rfind("slow", 0) == 0) gate.wait();
      return "thumb of " + path;
    };
    auto service = ThumbnailService::create(o);
    AppState state;
    state.thumbnail_service = std::make_shared<platform::rt::RwLock<std::shared_ptr<ThumbnailService>>>(service);
    auto ask = [&state](std::string path) {
      return std::async(std::launch::async, [&state, path] { return commands::get_thumbnail(state, path); });
    };
    std::vector<std::future<commands::Reply>> making, queued, late;
    for (int i = 0; i < 2; ++i) making.push_back(ask("slow" + std::to_string(i)));
    wait_until([&] { return gate.started == 2; });
    for (int i = 0; i < 2; ++i) queued.push_back(ask("queued" + std::to_string(i)));
    wait_until([&] { return service->queued() == 2; });  // the queue is now full
    // These wait for room; each ends cancelled, refused or dropped.
    for (int i = 0; i < 3; ++i) late.push_back(ask("late" + std::to_string(i)));
    auto cancel = std::async(std::launch::async, [&state] {
      const auto start = std::chrono::steady_clock::now();
      auto r = commands::cancel_current_thumbnail_requests(state);
      return std::make_pair(std::move(r), std::chrono::steady_clock::now() - start);
    });
    std::this_thread::sleep_for(100ms);
    gate.release();
    auto [cancelled, took] = cancel.get();
    ASSERT_TRUE(cancelled.ok());
    EXPECT_TRUE(cancelled.value().is_null());
    EXPECT_GE(took, 600ms);
    for (size_t i = 0; i < making.size(); ++i) {
      auto r = making[i].get();
      ASSERT_TRUE(r.ok()) << r.message();
      EXPECT_EQ(r.value(), Json("thumb of slow" + std::to_string(i)));
    }
    for (auto& f : queued) {
      auto r = f.get();
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.message(), "Error creating thumbnail Cancelled");
    }
    for (auto& f : late) {
      auto r = f.get();
      if (r.ok()) continue;  // taken from the fresh queue
      EXPECT_TRUE(r.message() == "Error creating thumbnail Cancelled" ||
                  r.message() == "Error creating thumbnail SendError(\"channel closed\")" ||
                  r.message() == "Error creating thumbnail ReceiveError(\"channel closed\")")
          << r.message();
    }
    EXPECT_EQ(service->queue_capacity(), kQueueAfterCancel);
    auto after = commands::get_thumbnail(state, "after");
    ASSERT_TRUE(after.ok()) << after.message();
    EXPECT_EQ(after.value(), Json("thumb of after"));
  }
}

}  // namespace
