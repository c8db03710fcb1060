// bench_thumbnails [jpegs] [pngs] [korvel binary]
//
// A folder of generated 6000 x 4000 JPEGs (200 by default) and one of
// 1500 x 1000 PNGs (200), made once into a cache folder. For each folder:
// - ours: `korvel --serve` on a fresh catalog, every thumbnail asked for at
//   once through get_thumbnail (one loopback connection per file), timed
//   from the first request to the last answer;
// - reference: `vipsthumbnail -s 500` into PNG files, as N processes with
//   VIPS_CONCURRENCY=1 started together, each given every N-th file, where
//   N is our worker count (one per logical processor less one);
// - then the cache hit: every file asked for again, one at a time, in
//   rounds (at least three, at least 2000 answers), through the transport;
//   its 50th and 99th percentile.
// Prints thumbnails per second for both, their ratio, the CPU time each
// image took, and peak RSS (the
// server's, and the largest vipsthumbnail process's, sampled from /proc).
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/korvel_server.hpp"
#include "support/loopback_client.hpp"
#include "support/photo_like.hpp"
#include "thumbnail_generator/thumbnail_service.hpp"
#include "utils/json.hpp"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The CPU time a running process has used, user and system, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14 || i == 15) ticks += std::atof(f.c_str());
    if (i == 15) break;
  }
  return ticks / double(sysconf(_SC_CLK_TCK));
}

// Reads every file once, so that both sides find them in the page cache.
void warm(const std::vector<fs::path>& files) {
  std::vector<char> buf(1 << 20);
  for (const auto& p : files) {
    std::ifstream in(p, std::ios::binary);
    while (in.read(buf.data(), std::streamsize(buf.size()))) {
    }
  }
}

struct OurRun {
  double per_second = 0;
  int failed = 0;
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
  double rss_mib = 0;
  double cpu_per_image_ms = 0;
};

OurRun run_ours(const std::string& binary, const std::vector<fs::path>& files) {
  OurRun r;
  const fs::path home = fs::temp_directory_path() / ("korvel-bench-thumbs-home-" + std::to_string(getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  {
    bench::KorvelServer server(binary, home.string());
    if (!server.ok()) {
      r.failed = int(files.size());
      return r;
    }
    std::vector<std::string> args;
    for (const auto& f : files) args.push_back("{\"imagePath\":" + Json(f.string()).dump() + "}");
    // PNG's signature in base64.
    const std::string png_reply = "{\"ok\":\"iVBORw0KGgo";
    std::atomic<int> ready{0}, failed{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> clients;
    std::vector<Clock::time_point> done(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
      clients.emplace_back([&, i] {
        bench::LoopbackClient c(server.port(), server.token());
        ++ready;
        while (!go.load()) std::this_thread::yield();
        const std::string reply = c.call("get_thumbnail", args[i]);
        done[i] = Clock::now();
        if (reply.compare(0, png_reply.size(), png_reply) != 0) {
          if (failed++ == 0) std::fprintf(stderr, "  %s: %.200s\n", files[i].c_str(), reply.c_str());
        }
      });
    }
    while (ready.load() < int(files.size())) std::this_thread::yield();
    const double cpu0 = cpu_seconds(server.pid());
    const auto t0 = Clock::now();
    go = true;
    for (auto& t : clients) t.join();
    r.cpu_per_image_ms = 1000 * (cpu_seconds(server.pid()) - cpu0) / double(files.size());
    r.per_second = double(files.size()) / seconds(*std::max_element(done.begin(), done.end()) - t0);
    r.failed = failed.load();
    // Cache hits, one at a time: rounds over every file, at least 2000
    // answers in all, so that the 99th percentile stands on 20 of them.
    bench::LoopbackClient c(server.port(), server.token());
    std::vector<double> ms;
    const size_t rounds = std::max<size_t>(3, (2000 + args.size() - 1) / args.size());
    for (size_t round = 0; round < rounds; ++round) {
      for (const auto& a : args) {
        const auto t = Clock::now();
        const std::string reply = c.call("get_thumbnail", a);
        ms.push_back(1000 * seconds(Clock::now() - t));
        if (reply.compare(0, png_reply.size(), png_reply) != 0) ++r.failed;
      }
    }
    std::sort(ms.begin(), ms.end());
    r.p50_ms = ms[ms.size() / 2];
    r.p99_ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    r.max_ms = ms.back();
    r.rss_mib = server.peak_rss_mib();
  }
  fs::remove_all(home);
  return r;
}

struct VipsRun {
  double per_second = 0;
  bool ok = false;
  double rss_mib = 0;
  double cpu_per_image_ms = 0;
};

VipsRun run_vips(const std::vector<fs::path>& files, size_t processes, const fs::path& out) {
  VipsRun r;
  fs::remove_all(out);
  fs::create_directories(out);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "VIPS_CONCURRENCY=", 17) != 0) env.push_back(*e);
  }
  env.push_back("VIPS_CONCURRENCY=1");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::vector<std::string>> argvs(processes);
  for (size_t k = 0; k < processes; ++k) {
    argvs[k] = {"vipsthumbnail", "-s", "500", "-o", (out / "%s.png").string()};
    for (size_t i = k; i < files.size(); i += processes) argvs[k].push_back(files[i].string());
  }
  std::vector<pid_t> pids;
  const auto t0 = Clock::now();
  for (auto& argv : argvs) {
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, a[0], nullptr, nullptr, a.data(), envp.data()) != 0) return r;
    pids.push_back(pid);
  }
  bool all_ok = true;
  size_t running = pids.size();
  std::vector<bool> ended(pids.size(), false);
  while (running > 0) {
    for (size_t k = 0; k < pids.size(); ++k) {
      if (ended[k]) continue;
      r.rss_mib = std::max(r.rss_mib, bench::peak_rss_mib(pids[k]));
      int st;
      rusage ru{};
      if (wait4(pids[k], &st, WNOHANG, &ru) == pids[k]) {
        r.cpu_per_image_ms += 1000 * (double(ru.ru_utime.tv_sec) + ru.ru_utime.tv_usec / 1e6 +
                                      double(ru.ru_stime.tv_sec) + ru.ru_stime.tv_usec / 1e6);
        ended[k] = true;
        --running;
        all_ok = all_ok && WIFEXITED(st) && WEXITSTATUS(st) == 0;
      }
    }
    if (running > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double s = seconds(Clock::now() - t0);
  r.cpu_per_image_ms /= double(files.size());
  size_t made = 0;
  for (const auto& e : fs::directory_iterator(out)) made += e.path().extension() == ".png";
  r.ok = all_ok && made == files.size();
  r.per_second = double(files.size()) / s;
  fs::remove_all(out);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int jpegs = argc > 1 ? std::atoi(argv[1]) : 200;
  const int pngs = argc > 2 ? std::atoi(argv[2]) : 200;
  const std::string binary = argc > 3 ? argv[3] : KORVEL_BINARY;
  const fs::path cache = fs::temp_directory_path() / "korvel-bench-thumbnails";
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency() / 2);
  std::printf("making the folders in %s (once)...\n", cache.c_str());
  std::fflush(stdout);
  struct Folder {
    const char* what;
    std::vector<fs::path> files;
  } folders[] = {
      {"6000 x 4000 JPEG", bench::photo_like_files(cache / "jpeg", "photo", jpegs, 6000, 4000, false, threads)},
      {"1500 x 1000 PNG", bench::photo_like_files(cache / "png", "photo", pngs, 1500, 1000, true, threads)},
  };
  const size_t workers = thumbnail_generator::worker_count_for(std::thread::hardware_concurrency());
  const bool have_vips = std::system("command -v vipsthumbnail >/dev/null 2>&1") == 0;
  std::printf("fresh thumbnails into 500 x 500 PNG; %zu workers, vipsthumbnail as %zu processes\n", workers, workers);
  int status = 0;
  for (auto& f : folders) {
    if (f.files.empty()) continue;
    warm(f.files);
    std::printf("%zu files of %s\n", f.files.size(), f.what);
    const OurRun ours = run_ours(binary, f.files);
    std::printf("  %-40s %7.2f thumbnails/s  CPU %5.0f ms each  peak RSS %6.1f MiB%s\n",
                "korvel --serve get_thumbnail, all at once:", ours.per_second, ours.cpu_per_image_ms, ours.rss_mib,
                ours.failed ? "  (FAILED answers)" : "");
    if (ours.failed) status = 1;
    if (have_vips) {
      const VipsRun vips = run_vips(f.files, workers, cache / "vips-out");
      std::printf("  %-40s %7.2f thumbnails/s  CPU %5.0f ms each  peak RSS %6.1f MiB per process%s\n",
                  "vipsthumbnail -s 500, N processes:", vips.per_second, vips.cpu_per_image_ms, vips.rss_mib,
                  vips.ok ? "" : "  (FAILED)");
      std::printf("  ratio (ours / reference): %.2fx  (goal >= 1.5x on the JPEG folder)\n",
                  ours.per_second / vips.per_second);
    } else {
      std::printf("  vipsthumbnail not found (Debian package libvips-tools): no reference\n");
    }
    std::printf("  cache hit through the transport: p50 %.3f ms  p99 %.3f ms  slowest %.3f ms  (goal p99 < 2 ms)\n",
                ours.p50_ms, ours.p99_ms, ours.max_ms);
  }
  return status;
}
