// The memory of full-image replies and of bursts of cached thumbnails
// through the real binary: the replies are whole, and once the process is
// idle its memory comes back to within twice what it held before them, and
// the catalog connections that a burst opened are closed again.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "image_helpers/encode.hpp"
#include "support/korvel_server.hpp"
#include "support/test_support.hpp"
#include "utils/base64.hpp"

namespace fs = std::filesystem;
using testing_support::KorvelServer;

namespace {

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

std::string raw_image_call(const KorvelServer& k, const fs::path& path) {
  auto res = k.client().Post("/ipc/get_image", k.auth(), Json{{"imagePath", path.string()}}.dump(), "application/json");
  return res ? res->body : std::string("no response");
}

// The resident size once it has come down to `limit`, or the last one read
// after `patience`: the give-back comes a moment after the last job, later
// on a busy machine.
long rss_settled_below(pid_t pid, long limit, std::chrono::seconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  long now = rss_kib(pid);
  while (now > limit && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    now = rss_kib(pid);
  }
  return now;
}

TEST(IdleMemory, FullImageRepliesAreGivenBackOnceIdle) {
  testing_support::TempDir home("korvel-idle-memory");
  // A camera file's worth of bytes: sent as they are, whatever they hold.
  std::string bytes(size_t{24} << 20, '\0');
  std::mt19937 gen(7);
  for (char& c : bytes) c = static_cast<char>(gen());
  const fs::path big = home / "big.jpg", small = home / "small.jpg";
  testing_support::write_file(big, bytes);
  testing_support::write_file(small, bytes.substr(0, 1000));
  const std::string expected = "{\"ok\":\"" +
                               utils::base64_encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) +
                               "\"}";

  KorvelServer k(home.path());
  ASSERT_TRUE(k.up()) << k.first_line;
  // Before: the commands loaded and one small image shown, then idle.
  ASSERT_EQ(raw_image_call(k, small).substr(0, 7), "{\"ok\":\"");
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const long before = rss_kib(k.pid());
  ASSERT_GT(before, 0);

  // Calls one after another land on whatever worker is free.
  for (int i = 0; i < 6; ++i) {
    const std::string reply = raw_image_call(k, big);
    ASSERT_TRUE(reply == expected) << "call " << i << ": " << reply.size() << " bytes, " << reply.substr(0, 200);
  }
  const long idle = rss_settled_below(k.pid(), 2 * before, std::chrono::seconds(60));
  EXPECT_LE(idle, 2 * before) << "resident " << before << " KiB before the replies, " << idle << " KiB idle after";
  // And the next reply is whole again.
  EXPECT_TRUE(raw_image_call(k, big) == expected);
}

// The descriptors of the process open on its catalog file, its log and its
// shared memory: two or three for every open connection.
int catalog_descriptors(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::error_code ec;
    auto target = fs::read_symlink(e.path(), ec);
    if (!ec && target.filename().string().rfind("korvel_database.db", 0) == 0) ++n;
  }
  return n;
}

// A photograph-like image: gradients under fine noise, which compress as a
// camera's picture does.
std::string photo_jpeg(uint32_t w, uint32_t h, uint32_t seed) {
  image_helpers::RgbImage img{w, h, std::vector<uint8_t>(size_t(w) * h * 3)};
  std::mt19937 gen(seed);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &img.pixels[(size_t(y) * w + x) * 3];
      const int n = int(gen() % 24);
      p[0] = uint8_t((x * 255 / w + n) & 0xff);
      p[1] = uint8_t((y * 255 / h + n) & 0xff);
      p[2] = uint8_t(((x ^ y) / 2 + n) & 0xff);
    }
  auto jpeg = image_helpers::encode_jpeg(img, 90);
  return std::string(jpeg->begin(), jpeg->end());
}

// Bursts of cached thumbnails, 200 calls at once, three times: once the
// process is idle, the catalog connections that the bursts opened are
// closed (the test gives them one second of idle time) and its memory is
// back within twice what it held before.
TEST(IdleMemory, BurstsOfCachedThumbnailsLeaveNeitherConnectionsNorMemory) {
  testing_support::TempDir home("korvel-idle-burst");
  std::vector<fs::path> photos;
  for (uint32_t i = 0; i < 20; ++i) {
    photos.push_back(home / ("photo" + std::to_string(i) + ".jpg"));
    testing_support::write_file(photos.back(), photo_jpeg(1500, 1000, i));
  }
  testing_support::ServeOptions options;
  options.env = {{"KORVEL_TEST_HOOKS", "1"}, {"KORVEL_TEST_POOL_IDLE_MS", "1000"}};
  KorvelServer k(home.path(), options);
  ASSERT_TRUE(k.up()) << k.first_line;
  auto thumbnail = [&](const fs::path& photo) {
    auto res = k.client().Post("/ipc/get_thumbnail", k.auth(), Json{{"imagePath", photo.string()}}.dump(),
                               "application/json");
    return res && res->status == 200 && res->body.rfind("{\"ok\":\"iVBOR", 0) == 0;
  };
  // Before: every thumbnail made and stored, then idle.
  for (const auto& photo : photos) ASSERT_TRUE(thumbnail(photo)) << photo;
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const long before = rss_kib(k.pid());
  const int connections_before = catalog_descriptors(k.pid());
  ASSERT_GT(before, 0);

  for (int burst = 0; burst < 3; ++burst) {
    std::vector<std::thread> callers;
    std::atomic<int> answered{0};
    for (int i = 0; i < 200; ++i)
      callers.emplace_back([&, i] {
        if (thumbnail(photos[size_t(i) % photos.size()])) ++answered;
      });
    for (auto& t : callers) t.join();
    ASSERT_EQ(answered.load(), 200) << "burst " << burst;
  }
  // The connections go, however slowly the machine lets the process run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int connections = catalog_descriptors(k.pid());
  while (connections > connections_before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    connections = catalog_descriptors(k.pid());
  }
  EXPECT_LE(connections, connections_before) << "catalog descriptors still open after the bursts";
  const long idle = rss_settled_below(k.pid(), 2 * before, std::chrono::seconds(60));
  EXPECT_LE(idle, 2 * before) << "resident " << before << " KiB before the bursts, " << idle << " KiB idle after";
  EXPECT_TRUE(thumbnail(photos.front()));
}

}  // namespace
