// The memory of full-image replies through the real binary: the replies are
// the file's base64 text exactly, and once the process is idle its memory
// comes back to within twice what it held before them.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <thread>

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
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(raw_image_call(k, big) == expected) << "call " << i;
  const long idle = rss_settled_below(k.pid(), 2 * before, std::chrono::seconds(60));
  EXPECT_LE(idle, 2 * before) << "resident " << before << " KiB before the replies, " << idle << " KiB idle after";
  // And the next reply is whole again.
  EXPECT_TRUE(raw_image_call(k, big) == expected);
}

}  // namespace
