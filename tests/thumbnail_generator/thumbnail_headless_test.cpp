// get_thumbnail and get_image through the real binary and its headless
// transport.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "image_fixtures.hpp"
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
    auto j = Json::parse(proc_.read_line().value_or(""), nullptr, false);
    if (j.is_object()) {
      token = j.value("token", "");
      const std::string url = j.value("url", "");
      port = std::stoi(url.substr(url.rfind(':') + 1));
    }
  }
  Json invoke(const std::string& command, const Json& args, int timeout_s = 60) const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(timeout_s, 0);
    auto res = c.Post(("/ipc/" + command).c_str(), {{"Authorization", "Bearer " + token}}, args.dump(),
                      "application/json");
    if (!res) return Json("no response");
    if (res->status != 200) return Json(res->status);
    return Json::parse(res->body);
  }
  // The process's peak resident memory in kB.
  long peak_rss_kb() const {
    std::ifstream in("/proc/" + std::to_string(proc_.pid()) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
  }
  bool running() { return ::kill(proc_.pid(), 0) == 0 && !proc_.wait(0ms); }
  std::string token;
  int port = 0;

 private:
  mutable testing_support::Process proc_;
};

TEST(HeadlessThumbnails, ManyConcurrentCallsDuringACatalogWriteAreAllAnswered) {
  testing_support::TempDir home("korvel-thumb-e2e"), photos("korvel-thumb-photos");
  Korvel k(home.path());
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
  for (int i = 0; i < 150; ++i) fixtures::write_jpeg(folder / ("n" + std::to_string(i) + ".jpg"), fixtures::quadrants(64, 48));
  std::atomic<bool> writing{true};
  Json listed;
  std::thread writer([&] {
    listed = k.invoke("get_dir_images", {{"dirPath", folder.string()}, {"sortOption", "capture_time"},
                                         {"sortOrder", "asc"}, {"filters", {{"attributeFilter", Json::object()},
                                         {"metadataFilters", Json::array()}}}, {"includeSubfolders", false}}, 120);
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
        Json r = k.invoke("get_thumbnail", {{"imagePath", f.string()}});
        if (!r.is_object() || !r.contains("ok")) {
          ++failed;
          ADD_FAILURE() << f << ": " << r.dump().substr(0, 200);
          continue;
        }
        ++answered;
        std::lock_guard lock(mu);
        auto [it, fresh] = first_answer.emplace(f.string(), r["ok"].get<std::string>());
        if (!fresh) EXPECT_EQ(it->second, r["ok"].get<std::string>()) << "same thumbnail for " << f;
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

// get_image reads regular files only and none above the limit: the process
// stays up and small, and answers at once with the command's prefix.
TEST(HeadlessImage, SpecialAndHugeFilesAreRefusedQuickly) {
  testing_support::TempDir home("korvel-image-e2e"), dir("korvel-image-special");
  Korvel k(home.path());
  ASSERT_FALSE(k.token.empty());
  ASSERT_EQ(::mkfifo((dir / "pipe.jpg").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero.jpg");
  const int fd = ::open((dir / "huge.jpg").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, off_t(8) << 30), 0);
  ::close(fd);
  const long rss_before = k.peak_rss_kb();
  for (const char* name : {"pipe.jpg", "zero.jpg", "huge.jpg"}) {
    for (const char* command : {"get_image", "get_thumbnail"}) {
      SCOPED_TRACE(std::string(command) + " " + name);
      const auto start = std::chrono::steady_clock::now();
      Json r = k.invoke(command, {{"imagePath", (dir / name).string()}}, 10);
      EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
      ASSERT_TRUE(r.contains("err")) << r.dump();
      const std::string prefix = std::string(command) == "get_image" ? "Error getting image \"" : "Error creating thumbnail \"";
      EXPECT_EQ(r["err"].get<std::string>().rfind(prefix, 0), 0u) << r["err"];
    }
  }
  EXPECT_LT(k.peak_rss_kb() - rss_before, 64 * 1024) << "nothing was read whole";
  // Still serving.
  fixtures::write_png(dir / "ok.png", fixtures::quadrants(8, 8));
  EXPECT_TRUE(k.invoke("get_image", {{"imagePath", (dir / "ok.png").string()}}).contains("ok"));
}

}  // namespace
