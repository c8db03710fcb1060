// bench_bursts <reference korvel binary> [our korvel binary] [rounds]
//
// Two builds of `korvel --serve` side by side in one run, their rounds taking
// turns (3 by default), each round on a fresh catalog over the same folder
// of 2,000 generated 1600 x 1067 JPEGs (made once into a cache folder):
// - burst 500 / burst 200: the thumbnails of 500 (then 200) files made
//   first, then all of them asked for at once, one loopback connection each,
//   timed from the first request to the last answer;
// - flag writes: six clients ask for fresh thumbnails of the other files
//   one after another (the page's six in flight) while a flag is written
//   every 100 ms; the worst and the median latency of 40 writes.
// The server's thread count is sampled during each burst (its peak), and
// its peak resident memory (VmHWM) is read at the end of the round.
// Prints the median round of each build, ours / reference, and the ratio.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/korvel_server.hpp"
#include "support/loopback_client.hpp"
#include "support/machine_load.hpp"
#include "support/photo_like.hpp"
#include "utils/json.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFiles = 2000;
constexpr int kFlagWrites = 40;
constexpr int kInFlight = 6;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

int threads_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return 0;
}

std::string thumb_args(const fs::path& f) { return Json{{"imagePath", f.string()}}.dump(); }
bool is_thumbnail(const std::string& reply) { return reply.rfind("{\"ok\":\"", 0) == 0; }

struct Round {
  double burst500_s = 0, burst200_s = 0;
  int threads500 = 0, threads200 = 0;
  double flag_worst_ms = 0, flag_median_ms = 0;
  double rss_mib = 0;
  int failed = 0;
};

// The thumbnails of `files` made, a few at a time.
int make_thumbnails(const bench::KorvelServer& server, const std::vector<fs::path>& files) {
  std::atomic<size_t> next{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t)
    clients.emplace_back([&] {
      bench::LoopbackClient c(server.port(), server.token());
      for (size_t i; (i = next++) < files.size();)
        if (!is_thumbnail(c.call("get_thumbnail", thumb_args(files[i])))) ++failed;
    });
  for (auto& t : clients) t.join();
  return failed;
}

// Every file asked for at once; seconds from the first request to the last
// answer, and the server's most threads meanwhile.
double burst(const bench::KorvelServer& server, const std::vector<fs::path>& files, int& most_threads, int& failed) {
  std::vector<std::string> args;
  for (const auto& f : files) args.push_back(thumb_args(f));
  std::atomic<int> ready{0};
  std::atomic<bool> go{false}, over{false};
  std::vector<Clock::time_point> done(files.size());
  std::vector<std::thread> clients;
  for (size_t i = 0; i < files.size(); ++i)
    clients.emplace_back([&, i] {
      bench::LoopbackClient c(server.port(), server.token());
      // Connected before the start, so that the burst times the answers.
      (void)c.call("get_thumbnail", "{}");
      ++ready;
      while (!go.load()) std::this_thread::yield();
      if (!is_thumbnail(c.call("get_thumbnail", args[i]))) ++failed;
      done[i] = Clock::now();
    });
  while (ready.load() < int(files.size())) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  most_threads = threads_of(server.pid());
  std::thread sampler([&] {
    while (!over.load()) {
      most_threads = std::max(most_threads, threads_of(server.pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const auto start = Clock::now();
  go = true;
  for (auto& t : clients) t.join();
  over = true;
  sampler.join();
  return std::chrono::duration<double>(*std::max_element(done.begin(), done.end()) - start).count();
}

Round run(const std::string& binary, const fs::path& work, const fs::path& photos, const std::vector<fs::path>& files) {
  Round r;
  const fs::path home = work / "home";
  fs::remove_all(home);
  fs::create_directories(home);
  bench::KorvelServer server(binary, home.string());
  if (!server.ok()) {
    r.failed = 1;
    return r;
  }
  const Json filters = Json::parse(
      R"({"attributeFilter": {}, "textFilter": null, "metadataFilters": [], "semanticSearchText": null})");
  const Json listed = Json::parse(server.call("get_dir_images", Json({{"dirPath", photos.string()},
                                                                      {"sortOption", "name"},
                                                                      {"sortOrder", "asc"},
                                                                      {"filters", filters},
                                                                      {"includeSubfolders", false}})
                                                                    .dump()),
                                  nullptr, false);
  std::vector<int64_t> ids;
  if (listed.is_object() && listed.contains("ok"))
    for (const auto& img : listed["ok"]) ids.push_back(img["id"].get<int64_t>());
  if (ids.size() != files.size()) {
    std::fprintf(stderr, "the catalog holds %zu of %zu files\n", ids.size(), files.size());
    r.failed = 1;
    return r;
  }

  const std::vector<fs::path> cached(files.begin(), files.begin() + 500);
  r.failed += make_thumbnails(server, cached);
  r.burst500_s = burst(server, cached, r.threads500, r.failed);
  const std::vector<fs::path> cached200(files.begin(), files.begin() + 200);
  r.burst200_s = burst(server, cached200, r.threads200, r.failed);

  // Fresh thumbnails of the other files, six in flight, while flags are written.
  std::atomic<size_t> next{500};
  std::atomic<bool> stop{false};
  std::vector<std::thread> viewers;
  for (int t = 0; t < kInFlight; ++t)
    viewers.emplace_back([&] {
      bench::LoopbackClient c(server.port(), server.token());
      for (size_t i; !stop.load() && (i = next++) < files.size();) (void)c.call("get_thumbnail", thumb_args(files[i]));
    });
  std::vector<double> latencies;
  {
    bench::LoopbackClient c(server.port(), server.token());
    // The thumbnails are under way before the first write.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (int k = 0; k < kFlagWrites; ++k) {
      const auto start = Clock::now();
      const Json args = {{"imageId", ids[size_t(k) % ids.size()]}, {"flag", k % 2 ? "picked" : "rejected"}};
      if (c.call("update_image_flag", args.dump()).rfind("{\"ok\"", 0) != 0) ++r.failed;
      latencies.push_back(ms_since(start));
      std::this_thread::sleep_until(start + std::chrono::milliseconds(100));
    }
  }
  stop = true;
  for (auto& t : viewers) t.join();
  std::sort(latencies.begin(), latencies.end());
  r.flag_worst_ms = latencies.back();
  r.flag_median_ms = latencies[latencies.size() / 2];
  r.rss_mib = server.peak_rss_mib();
  return r;
}

template <class F>
double median_by(std::vector<Round> rounds, F f) {
  std::sort(rounds.begin(), rounds.end(), [&](const Round& a, const Round& b) { return f(a) < f(b); });
  return f(rounds[rounds.size() / 2]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <reference korvel binary> [our korvel binary] [rounds]\n", argv[0]);
    return 2;
  }
  const std::string reference = argv[1];
  const std::string ours = argc > 2 ? argv[2] : KORVEL_BINARY;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;

  const fs::path cache = fs::temp_directory_path() / "korvel-bench-bursts-cache";
  const fs::path photos = cache / "photos";
  auto files = bench::photo_like_files(photos, "b", kFiles, 1600, 1067, false);
  if (files.empty()) return 1;
  std::sort(files.begin(), files.end());
  const fs::path work = fs::temp_directory_path() / ("korvel-bench-bursts-" + std::to_string(getpid()));

  bench::print_load_average("start");
  std::vector<Round> our_rounds, reference_rounds;
  for (int k = 0; k < rounds; ++k) {
    for (int side = 0; side < 2; ++side) {
      const bool is_ours = (k + side) % 2 == 0;
      Round r = run(is_ours ? ours : reference, work, photos, files);
      if (r.failed) std::fprintf(stderr, "%s round %d: %d failed calls\n", is_ours ? "ours" : "reference", k, r.failed);
      std::printf(
          "round %d %-9s burst500 %.3f s (%d threads)  burst200 %.3f s (%d threads)  flag worst %.0f ms "
          "median %.1f ms  peak %.0f MiB\n",
          k, is_ours ? "ours" : "reference", r.burst500_s, r.threads500, r.burst200_s, r.threads200, r.flag_worst_ms,
          r.flag_median_ms, r.rss_mib);
      std::fflush(stdout);
      (is_ours ? our_rounds : reference_rounds).push_back(r);
    }
  }
  fs::remove_all(work);
  bench::print_load_average("end");

  struct Figure {
    const char* name;
    double (*of)(const Round&);
    const char* unit;
  };
  const Figure figures[] = {
      {"500 cached thumbnails at once", [](const Round& r) { return r.burst500_s; }, "s"},
      {"  server threads at the peak", [](const Round& r) { return double(r.threads500); }, ""},
      {"200 cached thumbnails at once", [](const Round& r) { return r.burst200_s; }, "s"},
      {"  server threads at the peak", [](const Round& r) { return double(r.threads200); }, ""},
      {"flag write, worst, 6 thumbnails in flight", [](const Round& r) { return r.flag_worst_ms; }, "ms"},
      {"flag write, median", [](const Round& r) { return r.flag_median_ms; }, "ms"},
      {"peak resident memory", [](const Round& r) { return r.rss_mib; }, "MiB"},
  };
  std::printf("\nmedian of %d rounds            ours      reference   ours/reference\n", rounds);
  for (const auto& f : figures) {
    const double o = median_by(our_rounds, f.of), ref = median_by(reference_rounds, f.of);
    std::printf("%-42s %9.3f %-3s %9.3f %-3s %6.2f\n", f.name, o, f.unit, ref, f.unit, ref > 0 ? o / ref : 0.0);
  }
  return 0;
}
