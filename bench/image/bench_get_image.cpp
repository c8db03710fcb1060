// bench_get_image [repeats] [korvel binary]
//
// get_image of a 6000 x 4000 JPEG of about 5 MB through `korvel --serve`
// (the reply is the file's base64 text in {"ok":"..."}), against
// `base64 -w0` of the same file writing the same text into a pipe that this
// program reads. Both are timed from the request to the last byte read, and
// both replies are read straight into a buffer of their size (the server's
// over one kept-alive loopback connection); prints the median and the
// slowest of each, their ratio, and the peak RSS of the server and of
// base64 (sampled from /proc in one more, untimed run).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/korvel_server.hpp"
#include "support/loopback_client.hpp"
#include "support/photo_like.hpp"
#include "support/piped_child.hpp"
#include "utils/base64.hpp"
#include "utils/json.hpp"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Times {
  std::vector<double> ms;
  double median() {
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
  }
  double slowest() const { return *std::max_element(ms.begin(), ms.end()); }
};

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(3, std::atoi(argv[1])) : 30;
  const std::string binary = argc > 2 ? argv[2] : KORVEL_BINARY;
  const fs::path cache = fs::temp_directory_path() / "korvel-bench-get-image";
  auto files = bench::photo_like_files(cache, "large_6000x4000", 1, 6000, 4000, false, 1);
  if (files.empty()) return 1;
  const fs::path file = files[0];
  std::string bytes;
  {
    FILE* f = std::fopen(file.c_str(), "rb");
    char buf[1 << 16];
    for (size_t n; f && (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, n);
    if (f) std::fclose(f);
  }
  const std::string expected = utils::base64_encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  const fs::path home = fs::temp_directory_path() / ("korvel-bench-get-image-home-" + std::to_string(getpid()));
  fs::remove_all(home);
  fs::create_directories(home);

  std::printf("get_image of one %.1f MB 6000 x 4000 JPEG (%.1f MB of base64), %d times\n", bytes.size() / 1e6,
              expected.size() / 1e6, repeats);
  Times ours, ref;
  double server_rss = 0;
  {
    bench::KorvelServer server(binary, home.string());
    if (!server.ok()) return 1;
    bench::LoopbackClient client(server.port(), server.token());
    const std::string args = "{\"imagePath\":" + Json(file.string()).dump() + "}";
    const std::string body = "{\"ok\":\"" + expected + "\"}";
    for (int i = 0; i < 3; ++i) {
      if (client.call("get_image", args) != body) {
        std::fprintf(stderr, "get_image did not answer the file's base64 text\n");
        return 1;
      }
    }
    for (int i = 0; i < repeats; ++i) {
      const auto t0 = Clock::now();
      const std::string reply = client.call("get_image", args);
      ours.ms.push_back(ms(Clock::now() - t0));
      if (reply.size() != body.size()) return 1;
    }
    server_rss = server.peak_rss_mib();
  }
  double base64_rss = 0;
  if (bench_support::run_capture({"base64", "-w0", file.string()}, expected.size(), &base64_rss) != expected) {
    std::fprintf(stderr, "base64 -w0 not found or wrote another text\n");
    return 1;
  }
  for (int i = 0; i < repeats; ++i) {
    const auto t0 = Clock::now();
    const std::string text = bench_support::run_capture({"base64", "-w0", file.string()}, expected.size());
    ref.ms.push_back(ms(Clock::now() - t0));
    if (text.size() != expected.size()) return 1;
  }
  fs::remove_all(home);
  const double a = ours.median(), b = ref.median();
  std::printf("  %-36s median %7.2f ms  slowest %7.2f ms  peak RSS %6.1f MiB\n", "korvel --serve get_image:", a,
              ours.slowest(), server_rss);
  std::printf("  %-36s median %7.2f ms  slowest %7.2f ms  peak RSS %6.1f MiB\n", "base64 -w0 into a pipe:", b,
              ref.slowest(), base64_rss);
  std::printf("  ratio (ours / reference): %.2fx  (goal <= 1.5x)\n", a / b);
  return 0;
}
