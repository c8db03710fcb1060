// get_thumbnail and get_image through the real binary and its headless
// transport.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "image_fixtures.hpp"
#include "image_helpers/decode.hpp"
#include "support/korvel_server.hpp"
#include "support/test_support.hpp"
#include "utils/json.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using testing_support::KorvelServer;

TEST(HeadlessThumbnails, ManyConcurrentCallsDuringACatalogWriteAreAllAnswered) {
  testing_support::TempDir home("korvel-thumb-e2e"), photos("korvel-thumb-photos");
  KorvelServer k(home.path());
  ASSERT_FALSE(k.token.empty());
  // Files for thumbnails, and a folder whose adding to the catalog is the
  // write going on meanwhile.
  std::vector<fs::path> files;
  for (int i = 0; i < 24; ++i) {
    files.push_back(photos / ("t" + std::to_string(i) + (i % 3 ? ".jpg" : ".png")));
    fixtures::write_any(files.back(), fixtures::quadrants(800 + 4 * i, 600));
  }
  const fs::path folder = photos / "new";
  fs::create_directories(folder);
  for (int i = 0; i < 150; ++i)
    fixtures::write_jpeg(folder / ("n" + std::to_string(i) + ".jpg"), fixtures::quadrants(64, 48));
  std::atomic<bool> writing{true};
  Json listed;
  std::thread writer([&] {
    listed = k.call("get_dir_images",
                    {{"dirPath", folder.string()},
                     {"sortOption", "capture_time"},
                     {"sortOrder", "asc"},
                     {"filters", {{"attributeFilter", Json::object()}, {"metadataFilters", Json::array()}}},
                     {"includeSubfolders", false}},
                    120s);
    writing = false;
  });
  // 16 clients, each asking for every file once (misses and, for files
  // another client made first, hits).
  std::atomic<int> answered{0}, failed{0};
  std::vector<std::thread> clients;
  std::mutex mu;
  std::map<std::string, std::string> first_answer;
  for (int c = 0; c < 16; ++c) {
    clients.emplace_back([&, c] {
      for (size_t i = 0; i < files.size(); ++i) {
        const auto& f = files[(i + size_t(c) * 5) % files.size()];
        Json r = k.call("get_thumbnail", {{"imagePath", f.string()}});
        if (!r.is_object() || !r.contains("ok")) {
          ++failed;
          ADD_FAILURE() << f << ": " << r.dump().substr(0, 200);
          continue;
        }
        ++answered;
        std::lock_guard lock(mu);
        auto [it, fresh] = first_answer.emplace(f.string(), r["ok"].get<std::string>());
        if (!fresh) {
          EXPECT_EQ(it->second, r["ok"].get<std::string>()) << "same thumbnail for " << f;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  writer.join();
  EXPECT_EQ(answered.load(), int(16 * files.size()));
  EXPECT_EQ(failed.load(), 0);
  ASSERT_TRUE(listed.contains("ok")) << listed.dump().substr(0, 300);
  EXPECT_EQ(listed["ok"].size(), 150u) << "the catalog write lost nothing";
  for (size_t i = 0; i < files.size(); ++i) {
    const auto png = fixtures::base64_decode(first_answer[files[i].string()]);
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ(png[1], 'P') << "a PNG thumbnail for " << files[i];
  }
}

// The catalog's write lock held by another program for longer than the
// busy time-out: the thumbnail that was made is answered, and a call after
// the lock is let go stores it.
int threads_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// Many calls at once, every one of them held in the command (as calls that
// wait for the catalog or a thumbnail are): they queue for a number of
// threads bounded by the cores, not a thread each, and every one is
// answered once they are let go.
TEST(HeadlessThumbnails, ABurstOfWaitingCallsHoldsAThreadCountBoundedByTheCores) {
  testing_support::TempDir home("korvel-thumb-burst"), photos("korvel-thumb-burst-photos");
  std::vector<fs::path> files;
  for (int i = 0; i < 4; ++i) {
    files.push_back(photos / ("b" + std::to_string(i) + ".jpg"));
    fixtures::write_any(files.back(), fixtures::quadrants(64, 48));
  }
  testing_support::ServeOptions options;
  options.env = {{"KORVEL_TEST_HOOKS", "1"}};
  KorvelServer k(home.path(), options);
  ASSERT_TRUE(k.up()) << k.first_line;
  auto call = [&](const fs::path& f) {
    auto c = k.client(std::chrono::seconds(300));
    auto res = c.Post("/ipc/get_thumbnail", k.auth(), Json{{"imagePath", f.string()}}.dump(), "application/json");
    return res && res->status == 200 && res->body.rfind("{\"ok\":\"iVBOR", 0) == 0;
  };
  for (const auto& f : files) ASSERT_TRUE(call(f));
  const int before = threads_of(k.pid());
  ASSERT_GT(before, 0);
  auto hold = [&](bool held) {
    auto res = k.client().Post("/test/hold", k.auth(), Json({{"step", "thumbnail"}, {"held", held}}).dump(),
                               "application/json");
    ASSERT_TRUE(res && res->status == 200);
  };
  hold(true);
  constexpr int kCalls = 300;
  std::atomic<int> answered{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCalls; ++i)
    callers.emplace_back([&, i] {
      if (call(files[size_t(i) % files.size()])) ++answered;
    });
  // The most threads seen while the calls come in and wait, for a while
  // after the last one was sent.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const int bound = before + int(std::max(32u, 4 * cores)) + 8;
  int most = 0;
  for (int i = 0; i < 200 && most <= bound; ++i) {
    most = std::max(most, threads_of(k.pid()));
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(most, bound) << before << " threads before " << kCalls << " held calls";
  hold(false);
  for (auto& t : callers) t.join();
  EXPECT_EQ(answered.load(), kCalls);
}

TEST(HeadlessThumbnails, AThumbnailMadeWhileTheCatalogIsLockedIsAnsweredAndStoredLater) {
  testing_support::TempDir home("korvel-thumb-locked"), photos("korvel-thumb-locked-photos");
  KorvelServer k(home.path());
  ASSERT_FALSE(k.token.empty());
  const fs::path p = photos / "locked.jpg";
  fixtures::write_jpeg(p, fixtures::quadrants(640, 480));
  fs::last_write_time(p, fs::file_time_type::clock::now() - 60s);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((k.data_dir() / "korvel_database.db").c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 120000);
  auto rows = [&] {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM thumbnail WHERE path=?", -1, &st, nullptr), SQLITE_OK);
    sqlite3_bind_text(st, 1, p.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
    const int n = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    return n;
  };
  ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const Json made = k.call("get_thumbnail", {{"imagePath", p.string()}}, 120s);
  ASSERT_TRUE(made.contains("ok")) << made.dump().substr(0, 300);
  const auto png = fixtures::base64_decode(made["ok"].get<std::string>());
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png[1], 'P');
  EXPECT_EQ(rows(), 0);
  ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(k.call("get_thumbnail", {{"imagePath", p.string()}}, 120s), made);
  EXPECT_EQ(rows(), 1) << "stored by the call after the lock";
  fs::remove(p);
  EXPECT_EQ(k.call("get_thumbnail", {{"imagePath", p.string()}}, 120s), made) << "answered from its row";
  sqlite3_close(db);
}

// A thumbnail made once is answered from the cache with the same text, also
// once its file is gone; arguments the cache lookup cannot read still get
// the command's own argument errors.
TEST(HeadlessThumbnails, CachedAnswersAndArgumentErrors) {
  testing_support::TempDir home("korvel-thumb-cached"), photos("korvel-thumb-cached-photos");
  KorvelServer k(home.path());
  ASSERT_FALSE(k.token.empty());
  const fs::path p = photos / "kept.jpg";
  fixtures::write_jpeg(p, fixtures::quadrants(640, 480));
  fs::last_write_time(p, fs::file_time_type::clock::now() - 60s);
  const Json made = k.call("get_thumbnail", {{"imagePath", p.string()}}, 60s);
  ASSERT_TRUE(made.contains("ok")) << made.dump().substr(0, 300);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(k.call("get_thumbnail", {{"imagePath", p.string()}}), made);
  fs::remove(p);
  EXPECT_EQ(k.call("get_thumbnail", {{"imagePath", p.string()}}), made) << "answered from its row";

  const std::string framing = "invalid args `imagePath` for command `get_thumbnail`: ";
  const std::pair<Json, std::string> bad[] = {
      {Json::object(), "command get_thumbnail missing required key imagePath"},
      {{{"imagePath", 5}}, ""},
      {{{"imagePath", nullptr}}, ""},
  };
  for (const auto& [args, cause] : bad) {
    const Json r = k.call("get_thumbnail", args);
    ASSERT_TRUE(r.contains("err")) << args.dump() << " " << r.dump();
    const std::string text = r["err"].get<std::string>();
    EXPECT_EQ(text.rfind(framing, 0), 0u) << args.dump() << " " << text;
    if (!cause.empty()) {
      EXPECT_EQ(text, framing + cause);
    }
  }
  auto client = k.client();
  auto raw = client.Post("/ipc/get_thumbnail", k.auth(), "not json at all", "application/octet-stream");
  ASSERT_TRUE(raw);
  const Json r = Json::parse(raw->body, nullptr, false);
  ASSERT_TRUE(r.contains("err")) << raw->body;
  EXPECT_NE(r["err"].get<std::string>().find("bytes payload"), std::string::npos) << raw->body;
  // Still serving from the cache.
  EXPECT_EQ(k.call("get_thumbnail", {{"imagePath", p.string()}}), made);
}

// get_image reads regular files only and none above the limit: the process
// stays up and small, and answers at once with the command's prefix.
// A thumbnail is stored and sent as a PNG in base64 text: an opaque photo's
// as three channels, an image with transparency with its alpha; both give
// back exactly the pixels of a source that needs no fitting.
TEST(HeadlessThumbnails, OpaqueImagesAreStoredAsRgbAndTransparentOnesKeepTheirAlpha) {
  testing_support::TempDir home("korvel-thumb-form"), photos("korvel-thumb-form-photos");
  fixtures::RgbImage img{120, 90, std::vector<uint8_t>(120 * 90 * 3)};
  uint32_t v = 99;
  for (auto& b : img.pixels) b = uint8_t((v = v * 1664525u + 1013904223u) >> 24);
  fixtures::write_png(photos / "opaque.png", img, false);
  fixtures::write_png(photos / "alpha.png", img, true);
  KorvelServer k(home.path());
  ASSERT_TRUE(k.up()) << k.first_line;
  struct Case {
    const char* file;
    uint8_t color_type;  // PNG's: 2 RGB, 6 RGBA
    uint8_t channels;
  };
  for (const Case& c : {Case{"opaque.png", 2, 3}, Case{"alpha.png", 6, 4}}) {
    const fs::path path = photos / c.file;
    Json r = k.call("get_thumbnail", {{"imagePath", path.string()}});
    ASSERT_TRUE(r.contains("ok")) << c.file << ": " << r.dump().substr(0, 200);
    const std::string text = r["ok"].get<std::string>();
    const auto png = fixtures::base64_decode(text);
    ASSERT_GT(png.size(), 26u);
    EXPECT_EQ(png[25], c.color_type) << c.file;
    auto back = image_helpers::decode_memory(png.data(), png.size(), image_helpers::ImageFormat::Png);
    ASSERT_TRUE(back.ok()) << back.error().display;
    ASSERT_EQ(back->channels, c.channels) << c.file;
    std::vector<uint8_t> expected;
    for (size_t i = 0; i < size_t(img.width) * img.height; ++i) {
      expected.insert(expected.end(), img.pixels.begin() + long(i * 3), img.pixels.begin() + long(i * 3 + 3));
      if (c.channels == 4) expected.push_back(uint8_t(i % 2 ? 0 : 255));
    }
    EXPECT_TRUE(back->data == expected) << c.file << ": other pixels";
    // The catalog holds that same text.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((k.data_dir() / "korvel_database.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT imagedata FROM thumbnail WHERE path = ?", -1, &st, nullptr), SQLITE_OK);
    sqlite3_bind_text(st, 1, path.c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW) << c.file;
    EXPECT_TRUE(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)) == text) << c.file;
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
}

TEST(HeadlessImage, SpecialAndHugeFilesAreRefusedQuickly) {
  testing_support::TempDir home("korvel-image-e2e"), dir("korvel-image-special");
  KorvelServer k(home.path());
  ASSERT_FALSE(k.token.empty());
  ASSERT_EQ(::mkfifo((dir / "pipe.jpg").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero.jpg");
  const int fd = ::open((dir / "huge.jpg").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, off_t(8) << 30), 0);
  ::close(fd);
  // The commands and the libraries under them are loaded after the server's
  // first line; one answered call of each command has them all in place,
  // so what follows measures the refused reads alone.
  fixtures::write_png(dir / "warm.png", fixtures::quadrants(8, 8));
  for (const char* command : {"get_image", "get_thumbnail"}) {
    Json warm = k.call(command, {{"imagePath", (dir / "warm.png").string()}}, 60s);
    ASSERT_TRUE(warm.contains("ok")) << command << " " << warm.dump();
  }
  const long rss_before = k.peak_rss_kib();
  for (const char* name : {"pipe.jpg", "zero.jpg", "huge.jpg"}) {
    for (const char* command : {"get_image", "get_thumbnail"}) {
      SCOPED_TRACE(std::string(command) + " " + name);
      const auto start = std::chrono::steady_clock::now();
      // A read of the FIFO would wait for ever; the bound is wide for a loaded machine.
      Json r = k.call(command, {{"imagePath", (dir / name).string()}}, 60s);
      EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
      ASSERT_TRUE(r.contains("err")) << r.dump();
      const std::string prefix = std::string(command) == "get_image" ? "Error getting image \""
                                                                     : "Error creating thumbnail \"";
      EXPECT_EQ(r["err"].get<std::string>().rfind(prefix, 0), 0u) << r["err"];
    }
  }
  EXPECT_LT(k.peak_rss_kib() - rss_before, 64 * 1024) << "nothing was read whole";
  // Still serving.
  fixtures::write_png(dir / "ok.png", fixtures::quadrants(8, 8));
  Json ok = k.call("get_image", {{"imagePath", (dir / "ok.png").string()}});
  ASSERT_TRUE(ok.contains("ok")) << ok.dump();
  const auto decoded = fixtures::base64_decode(ok["ok"].get<std::string>());
  EXPECT_EQ(std::string(decoded.begin(), decoded.end()), testing_support::read_file(dir / "ok.png"));
}

// FIFOs with raw files' names are refused like any file that is not
// regular, and never hold up the thumbnails after them or a cancel; a PNG
// whose header claims 20,000 by 20,000 pixels is refused from its header.
TEST(HeadlessThumbnails, RawNamedFifosAndHugeHeadersAreRefusedAndServingGoesOn) {
  testing_support::TempDir home("korvel-thumb-fifo"), dir("korvel-thumb-fifo-files");
  KorvelServer k(home.path());
  ASSERT_FALSE(k.token.empty());
  fixtures::write_png(dir / "warm.png", fixtures::quadrants(8, 8));
  ASSERT_TRUE(k.call("get_thumbnail", {{"imagePath", (dir / "warm.png").string()}}, 60s).contains("ok"));
  for (const char* name : {"pipe.dng", "pipe.cr2", "pipe.NEF"}) {
    ASSERT_EQ(::mkfifo((dir / name).c_str(), 0600), 0);
    for (const char* command : {"get_thumbnail", "get_image", "get_thumbnail"}) {
      SCOPED_TRACE(std::string(command) + " " + name);
      // A FIFO that is opened waits for ever; the bound is wide for a loaded machine.
      Json r = k.call(command, {{"imagePath", (dir / name).string()}}, 60s);
      ASSERT_TRUE(r.contains("err")) << r.dump();
      EXPECT_NE(r["err"].get<std::string>().find("not a regular file"), std::string::npos) << r["err"];
    }
  }
  // A 20,000 x 20,000 PNG of a few hundred bytes: made from a real PNG
  // whose header is rewritten (with its checksum).
  const fs::path small = dir / "small.png";
  fixtures::write_png(small, fixtures::quadrants(4, 4));
  std::string png = testing_support::read_file(small);
  auto be32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) png[at + size_t(i)] = char((v >> (24 - 8 * i)) & 0xFF);
  };
  be32(16, 20000);
  be32(20, 20000);
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 12; i < 12 + 4 + 13; ++i) {
    crc ^= static_cast<unsigned char>(png[i]);
    for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  be32(29, ~crc);
  testing_support::write_file(dir / "huge.png", png);
  const long rss_before = k.peak_rss_kib();
  for (int i = 0; i < 2; ++i) {
    Json r = k.call("get_thumbnail", {{"imagePath", (dir / "huge.png").string()}}, 120s);
    ASSERT_TRUE(r.contains("err")) << r.dump().substr(0, 200);
    EXPECT_EQ(r["err"], "Error creating thumbnail \"image of 20000 \xC3\x97 20000 pixels is too large\"");
  }
  EXPECT_LT(k.peak_rss_kib() - rss_before, 64 * 1024) << "no pixels were allocated";
  // Thumbnails and a cancel are still answered.
  Json cancelled = k.call("cancel_current_thumbnail_requests", Json::object(), 60s);
  EXPECT_EQ(cancelled, (Json{{"ok", nullptr}})) << cancelled.dump();
  fixtures::write_png(dir / "after.png", fixtures::quadrants(30, 20));
  Json after = k.call("get_thumbnail", {{"imagePath", (dir / "after.png").string()}}, 60s);
  ASSERT_TRUE(after.contains("ok")) << after.dump().substr(0, 200);
}

}  // namespace
