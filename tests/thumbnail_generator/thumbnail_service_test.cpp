// The thumbnail service and its cache, on a catalog file of the test's own
// with real image files.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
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
using image_helpers::RgbImage;
using testing_support::TempDir;

// A migrated catalog in a temporary folder with its two pools.
class Catalog {
 public:
  explicit Catalog(std::chrono::milliseconds busy_timeout = 5s) {
    db::ConnectOptions o;
    o.path = (dir_ / "korvel_database.db").string();
    o.create_if_missing = true;
    o.journal_mode = "WAL";
    o.busy_timeout = busy_timeout;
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
  std::optional<std::string> stored(const fs::path& path) const {
    auto row = read_->fetch_optional(db::Query("SELECT imagedata FROM thumbnail WHERE path=?").bind(path.string()));
    if (!row.ok() || !row->has_value()) return std::nullopt;
    return (*row)->text("imagedata").value();
  }
  void exec(const std::string& sql) const { ASSERT_TRUE(write_->acquire().value()->execute_script(sql).ok()); }
  db::PooledConnection connection() const { return write_->acquire().value(); }
  const db::Pool& connection_pool() const { return *write_; }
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
  EXPECT_EQ(cat.rows(p), 1) << "the new row replaces the old one";
  // The newest row wins once it is newer than the file again.
  set_mtime(p, -30s);
  fs::remove(p);
  EXPECT_EQ(*make_thumbnail(p.string(), 500, cat.pools()), *fresh);
}

void wait_until(const std::function<bool()>& f);

// A photo dated ahead of the clock (a camera whose clock runs fast) is
// made once and answered from its row while it keeps that time; an edit,
// which gives it the time of the edit, makes it anew.
TEST(MakeThumbnail, PhotoDatedInTheFutureIsMadeOnceAndAnEditMakesItAnew) {
  Catalog cat;
  TempDir photos;
  const fs::path p = photos / "ahead.png";
  fixtures::write_png(p, fixtures::quadrants(40, 20));
  const auto ahead = fs::file_time_type::clock::now() + 24h + 123456789ns;
  fs::last_write_time(p, ahead);
  auto first = make_thumbnail(p.string(), 500, cat.pools());
  ASSERT_TRUE(first.ok()) << first.error().display;
  EXPECT_EQ(decode_png(*first).width, 40u);
  // Other pixels under the very same time: only the row can answer 40.
  fixtures::write_png(p, fixtures::quadrants(30, 20));
  fs::last_write_time(p, ahead);
  for (int i = 0; i < 3; ++i) {
    auto again = make_thumbnail(p.string(), 500, cat.pools());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *first) << "answered from its row";
  }
  EXPECT_EQ(cat.rows(p), 1);
  // Edited now: its time is now before the row's recorded one.
  fixtures::write_png(p, fixtures::quadrants(20, 40));
  auto edited = make_thumbnail(p.string(), 500, cat.pools());
  ASSERT_TRUE(edited.ok());
  EXPECT_EQ(decode_png(*edited).width, 20u);
  EXPECT_EQ(cat.rows(p), 1);
  // Dated ahead again by a second copy: a time of its own, made anew.
  fixtures::write_png(p, fixtures::quadrants(10, 40));
  fs::last_write_time(p, ahead + 1s);
  EXPECT_EQ(decode_png(*make_thumbnail(p.string(), 500, cat.pools())).width, 10u);
}

// Rows that older versions kept beside newer ones go, the newest of each
// path staying; the service does it once when it starts.
TEST(MakeThumbnail, ReplacedRowsAreRemovedOnceTheNewestStaying) {
  Catalog cat;
  auto store = [&](const std::string& path, const std::string& text) {
    cat.exec("INSERT INTO thumbnail (path, width, height, imagedata) VALUES ('" + path + "', 1, 1, '" + text + "')");
  };
  for (const char* text : {"a1", "a2", "a3"}) store("/p/a.png", text);
  store("/p/b.png", "b1");
  for (const char* text : {"c1", "c2"}) store("/p/c.png", text);
  auto removed = remove_replaced_thumbnails(cat.connection_pool());
  ASSERT_TRUE(removed.ok()) << removed.error().display;
  EXPECT_EQ(*removed, 3u);
  for (const auto& [path, text] : {std::pair{"/p/a.png", "a3"}, {"/p/b.png", "b1"}, {"/p/c.png", "c2"}}) {
    EXPECT_EQ(cat.rows(path), 1) << path;
    EXPECT_EQ(cat.stored(path), text) << path;
  }
  EXPECT_EQ(*remove_replaced_thumbnails(cat.connection_pool()), 0u);
  store("/p/a.png", "a4");
  ServiceOptions o;
  o.workers = 1;
  o.pools = cat.pools();
  auto service = ThumbnailService::create(o);
  wait_until([&] { return cat.rows("/p/a.png") == 1; });
  EXPECT_EQ(cat.stored("/p/a.png"), "a4");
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

// A thumbnail whose row cannot be stored (the insert refused, or the
// catalog's write lock held by another connection beyond the busy
// time-out) is answered all the same; the next request stores it.
TEST(MakeThumbnail, AThumbnailWhoseRowCannotBeStoredIsAnsweredAndStoredLater) {
  struct Case {
    const char* what;
    std::string block, unblock;  // on the holder's connection
  };
  const Case cases[] = {
      {"insert refused",
       "CREATE TRIGGER refuse BEFORE INSERT ON thumbnail BEGIN SELECT RAISE(ABORT, 'thumbnail table is full'); END;",
       "DROP TRIGGER refuse;"},
      {"catalog locked", "BEGIN IMMEDIATE", "COMMIT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Catalog cat(200ms);
    TempDir photos;
    const fs::path p = photos / "a.jpg";
    fixtures::write_jpeg(p, fixtures::quadrants(64, 48));
    set_mtime(p, -60s);
    auto holder = cat.connection();
    ASSERT_TRUE(holder->execute_script(c.block).ok());
    auto r = make_thumbnail(p.string(), 500, cat.pools());
    ASSERT_TRUE(r.ok()) << r.error().display;
    EXPECT_EQ(decode_png(*r).width, 64u);
    ASSERT_TRUE(holder->execute_script(c.unblock).ok());
    EXPECT_EQ(cat.rows(p), 0);
    auto again = make_thumbnail(p.string(), 500, cat.pools());
    ASSERT_TRUE(again.ok()) << again.error().display;
    EXPECT_EQ(*again, *r);
    EXPECT_EQ(cat.rows(p), 1);
    EXPECT_EQ(cat.stored(p), *r);
  }
}

// Polls against a deadline rather than a count of sleeps: on a loaded
// machine (two cores, sanitizers) a sleep of 1 ms can last far longer.
// The condition is judged once per round: asked again after it held, a
// passing state (a request queued for a moment before a worker takes it)
// may be gone.
void wait_until(const std::function<bool()>& f) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  bool held = false;
  while (!(held = f()) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(held);
}

// Thumbnails made while another connection holds the catalog's write lock
// gather and are stored together once it is free: each request gets its
// own row's text, and an insert that is refused leaves its row out alone.
TEST(MakeThumbnail, RowsMadeTogetherAreStoredTogetherEachFailingAlone) {
  Catalog cat(120s);
  TempDir photos;
  cat.exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON thumbnail WHEN NEW.path LIKE '%refused%' "
      "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;");
  std::vector<fs::path> files;
  for (int i = 0; i < 6; ++i) {
    files.push_back(photos / ((i == 3 ? "refused" : "p") + std::to_string(i) + ".png"));
    fixtures::write_png(files.back(), fixtures::quadrants(20 + i, 10));
    set_mtime(files.back(), -60s);
  }
  auto holder = cat.connection();
  ASSERT_TRUE(holder->execute_script("BEGIN IMMEDIATE").ok());
  std::vector<std::future<Result<std::string>>> made;
  for (const auto& f : files) {
    made.push_back(std::async(std::launch::async, [&cat, f] { return make_thumbnail(f.string(), 500, cat.pools()); }));
  }
  wait_until([&] { return cache_writes_in_progress() == files.size(); });
  ASSERT_TRUE(holder->execute_script("COMMIT").ok());
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].filename().string());
    auto r = made[i].get();
    ASSERT_TRUE(r.ok()) << r.error().display;
    EXPECT_EQ(decode_png(*r).width, 20u + i);
    if (i == 3) {
      EXPECT_EQ(cat.rows(files[i]), 0);
      continue;
    }
    EXPECT_EQ(cat.rows(files[i]), 1);
    EXPECT_EQ(cat.stored(files[i]), *r);
  }
  // The writer answers a group's requests before it counts them done.
  wait_until([] { return cache_writes_in_progress() == 0; });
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
    replies.push_back(
        std::async(std::launch::async, [&state, f] { return commands::get_thumbnail(state, f.string()); }));
  }
  for (size_t i = 0; i < files.size(); ++i) {
    auto r = replies[i].get();
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(decode_png(r.value().get<std::string>()).width, 300u + i);
  }
  auto missing = commands::get_thumbnail(state, (photos / "nope.gif").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message(), "The photo's file is missing: " + (photos / "nope.gif").string());
}

// The reply is the thumbnail's text as one JSON string, whatever the text
// holds: a DNG script's payload is stored unchecked.
TEST(Service, CommandReplyIsTheTextAsOneJsonString) {
  ServiceOptions o;
  o.workers = 1;
  o.work = [](const std::string& path) -> ThumbnailResult { return path; };
  auto service = ThumbnailService::create(o);
  AppState state;
  state.thumbnail_service = std::make_shared<platform::rt::RwLock<std::shared_ptr<ThumbnailService>>>(service);
  for (const std::string text : {"iVBORw0KGgo+/=", "", "say \"hi\" \\ now", "tab\there", "caf\xC3\xA9"}) {
    auto r = commands::get_thumbnail(state, text);
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_EQ(r.take_text(), Json(text).dump()) << text;
  }
  // Not UTF-8: refused when the reply is written, as any such reply.
  auto bad = commands::get_thumbnail(state, "bad \xFF");
  ASSERT_TRUE(bad.ok());
  EXPECT_THROW(bad.take_text(), Json::type_error);
}

// A cached answer is the newest row's text as one JSON string, escaped
// when it is not base64; a changed file is made anew; work of the caller's
// own is never bypassed.
TEST(Service, CachedReplyIsTheNewestRowAsOneJsonString) {
  Catalog cat;
  TempDir photos;
  auto store = [&](const fs::path& path, const std::string& text) {
    auto conn = cat.connection();
    ASSERT_TRUE(conn->execute(db::Query("INSERT INTO thumbnail (path, width, height, imagedata) VALUES (?, 1, 1, ?)")
                                  .bind(path.string())
                                  .bind(text))
                    .ok());
  };
  ServiceOptions o;
  o.workers = 1;
  o.pools = cat.pools();
  AppState state;
  EXPECT_EQ(commands::get_thumbnail(state, "/nowhere.png").message(),
            "Error creating thumbnail \"the thumbnail service is not running\"");
  state.thumbnail_service = std::make_shared<platform::rt::RwLock<std::shared_ptr<ThumbnailService>>>(
      ThumbnailService::create(o));
  // Rows of files that are gone are answered from the row.
  const std::pair<std::string, std::string> rows[] = {{"plain", "iVBORw0KGgo+/="},
                                                      {"quoted", "say \"hi\" \\ now"},
                                                      {"empty", ""},
                                                      {"accent", "caf\xC3\xA9"}};
  for (const auto& [name, text] : rows) {
    const fs::path p = photos / (name + ".png");
    store(p, "an older row");
    store(p, text);
    auto full = commands::get_thumbnail(state, p.string());
    ASSERT_TRUE(full.ok()) << name;
    EXPECT_EQ(full.take_text(), Json(text).dump()) << name << ": the newest row, as one JSON string";
  }
  // Not UTF-8: refused when the reply is written.
  store(photos / "bad.png", "bad \xFF");
  auto bad = commands::get_thumbnail(state, (photos / "bad.png").string());
  ASSERT_TRUE(bad.ok());
  EXPECT_THROW(bad.take_text(), Json::type_error);
  // A file changed after its row: made by the service.
  const fs::path changed = photos / "changed.png";
  fixtures::write_png(changed, fixtures::quadrants(24, 16));
  store(changed, "stale");
  set_mtime(changed, 5s);
  auto made = commands::get_thumbnail(state, changed.string());
  ASSERT_TRUE(made.ok()) << made.message();
  EXPECT_EQ(decode_png(made.value().get<std::string>()).width, 24u);
  // Work of the caller's own is never bypassed.
  ServiceOptions own;
  own.workers = 1;
  own.pools = cat.pools();
  own.work = [](const std::string&) -> ThumbnailResult { return std::string("from the work"); };
  state.thumbnail_service->write().operator*() = ThumbnailService::create(own);
  EXPECT_EQ(commands::get_thumbnail(state, (photos / "plain.png").string()).take_text(), "\"from the work\"");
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

// True while thread `tid` of this process sleeps in a timed pause.
bool pausing(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  in >> number;  // "running" when it runs
  return number == SYS_nanosleep || number == SYS_clock_nanosleep;
}

// A thumbnail already made is answered at once, while every worker is
// busy making others and the queue is full; a changed file still waits for
// a worker to make it anew.
TEST(Service, CacheHitsDoNotWaitBehindThumbnailsBeingMade) {
  Catalog cat;
  TempDir photos;
  const fs::path png = photos / "made.png";
  fixtures::write_png(png, fixtures::quadrants(40, 30));
  // Older than the row made from it (rows keep whole seconds).
  fs::last_write_time(png, fs::last_write_time(png) - 10s);
  ServiceOptions o;
  o.workers = 1;
  o.pools = cat.pools();
  auto service = ThumbnailService::create(o);
  auto made = service->generate(png.string());
  ASSERT_TRUE(made.ok()) << made.error().display;
  // DNG thumbnails through a script that waits until the test lets it go
  // hold the worker and fill the queue, however slow the machine is.
  const fs::path slow = photos / "slow.sh";
  const fs::path go = photos / "go";
  const fs::path started = photos / "started";
  testing_support::write_file(slow, ": > '" + started.string() + "'\nwhile [ ! -e '" + go.string() +
                                        "' ]; do sleep 0.02; done\n");
  const RgbImage preview = fixtures::quadrants(20, 10);
  ::setenv("PYTHON_PATH", "/bin/sh", 1);
  ::setenv("IMAGE_THUMBNAIL_SCRIPT", slow.c_str(), 1);
  std::vector<std::future<ThumbnailResult>> busy;
  for (int i = 0; i < 2; ++i) {
    const fs::path dng = photos / ("slow" + std::to_string(i) + ".dng");
    fixtures::write_dng(dng, &preview);
    busy.push_back(std::async(std::launch::async, [&service, dng] { return service->generate(dng.string()); }));
  }
  // The worker runs the script for one of them and the other waits in the
  // queue: that holds until the script is let go.
  wait_until([&] { return fs::exists(started) && service->queued() == 1; });
  // A hit that waited behind them would wait until the script is let go;
  // the bound is wide for a loaded machine.
  auto asked = std::async(std::launch::async, [&service, &png] { return service->generate(png.string()); });
  const bool at_once = asked.wait_for(10s) == std::future_status::ready;
  testing_support::write_file(go, "");
  EXPECT_TRUE(at_once) << "the cache hit waited behind the thumbnails being made";
  auto hit = asked.get();
  ASSERT_TRUE(hit.ok());
  EXPECT_EQ(*hit, *made);
  for (auto& f : busy) EXPECT_TRUE(f.get().ok());
  ::unsetenv("PYTHON_PATH");
  ::unsetenv("IMAGE_THUMBNAIL_SCRIPT");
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
    std::atomic<pid_t> canceller{0};
    auto cancel = std::async(std::launch::async, [&state, &canceller] {
      const auto start = std::chrono::steady_clock::now();
      canceller = static_cast<pid_t>(::syscall(SYS_gettid));
      auto r = commands::cancel_current_thumbnail_requests(state);
      return std::make_pair(std::move(r), std::chrono::steady_clock::now() - start);
    });
    // The token is cancelled first, then the canceller pauses before it
    // empties the queue: the gate opens in that pause, so the workers come
    // free while the queued requests wait, however late the canceller
    // starts on a busy machine.
    wait_until([&] { return canceller.load() != 0 && pausing(canceller.load()); });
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

// Calls of cancel_current_thumbnail_requests that overlap, while nothing
// is being made, each answer, and the service serves afterwards.
TEST(Service, OverlappingCancelsAllAnswer) {
  ServiceOptions o;
  o.workers = 2;
  o.work = [](const std::string& path) -> ThumbnailResult { return "thumb of " + path; };
  // Kept alive by the test's threads too, so that a call that never
  // answers fails the test instead of hanging it.
  auto state = std::make_shared<AppState>();
  state->thumbnail_service = std::make_shared<platform::rt::RwLock<std::shared_ptr<ThumbnailService>>>(
      ThumbnailService::create(o));
  struct Run {
    std::promise<commands::Reply> reply;
    std::atomic<pid_t> tid{0};
  };
  std::vector<std::shared_ptr<Run>> runs;
  std::vector<std::future<commands::Reply>> replies;
  for (int i = 0; i < 3; ++i) {
    auto run = std::make_shared<Run>();
    replies.push_back(run->reply.get_future());
    std::thread([state, run] {
      run->tid = static_cast<pid_t>(::syscall(SYS_gettid));
      run->reply.set_value(commands::cancel_current_thumbnail_requests(*state));
    }).detach();
    // The next call starts while this one is in its pause.
    wait_until([&] { return run->tid.load() != 0 && pausing(run->tid.load()); });
    runs.push_back(run);
  }
  for (auto& f : replies) {
    // Each call takes 600 ms; the bound is wide for a loaded machine.
    ASSERT_EQ(f.wait_for(120s), std::future_status::ready) << "a cancel call never answered";
    auto r = f.get();
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.value().is_null());
  }
  auto after = commands::get_thumbnail(*state, "after");
  ASSERT_TRUE(after.ok()) << after.message();
  EXPECT_EQ(after.value(), Json("thumb of after"));
}

}  // namespace
