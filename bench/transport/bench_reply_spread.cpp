// bench_reply_spread [--python] [--pause-ms N] [runs [calls [korvel binary]]]
//
// How steady a reply's time is from one start of `korvel --serve` to the
// next: each run starts the real binary, waits until its start-up work is
// done, then repeats two calls over one kept-alive connection of an
// ordinary HTTP client (cpp-httplib's, or with --python Python's
// http.client, timed by the script itself), back to back or with a pause of
// N ms before each call, as a person who looks at one image before the
// next (a pause past two seconds lets the server give its memory back):
// - get_image of a 6000 x 4000 JPEG of about 5 MB, beside `base64 -w0` of
//   the same file into a pipe (the same text);
// - get_catalog_dir_images at the root of a 100,000-image catalog, beside
//   the sqlite3 shell (started once per run) answering the same SELECT in
//   `.mode json` to /dev/null.
// Ours and the reference are taken in turn, so that the machine's load
// weighs on both alike. Prints each run's median, then over all calls the
// median, p90, min and max of each side, their ratio, the minor page faults
// per call of the server and of the client, the peak memory of each side,
// and the load.
#include <httplib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "db/filters.hpp"
#include "support/korvel_server.hpp"
#include "support/machine_load.hpp"
#include "support/photo_like.hpp"
#include "support/piped_child.hpp"
#include "support/synthetic_catalog.hpp"
#include "utils/base64.hpp"
#include "utils/json.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Minor page faults of a process so far (field 10 of /proc/<pid>/stat).
long minor_faults(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(all.substr(close + 2));
  std::string f;
  for (int k = 3; k <= 10 && fields >> f; ++k)
    if (k == 10) return std::atol(f.c_str());
  return 0;
}

long own_minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// bench/transport/python_client.py kept running for one server: one call
// for each line it is sent, its time and size read back.
class PythonClient {
 public:
  PythonClient(int port, const std::string& token) {
    int to = -1, from = -1;
    pid_ = bench_support::spawn_piped({"python3", PYTHON_CLIENT, std::to_string(port), token}, to, from);
    if (to >= 0) to_ = fdopen(to, "w");
    if (from >= 0) from_ = fdopen(from, "r");
  }
  ~PythonClient() {
    if (to_) std::fclose(to_);
    if (from_) std::fclose(from_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  // One call: false when the script failed or the status was not 200.
  bool call(const std::string& command, const std::string& args, double& ms, size_t& bytes, long& faults) {
    if (!to_ || !from_) return false;
    std::string line = command + " " + args;
    for (char& c : line)
      if (c == '\n') c = ' ';
    std::fprintf(to_, "%s\n", line.c_str());
    std::fflush(to_);
    int status = 0;
    return std::fscanf(from_, "%lf %zu %d %ld", &ms, &bytes, &status, &faults) == 4 && status == 200;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

struct Series {
  std::vector<double> all;
  std::vector<double> run_medians;
  double peak_mib = 0;
  long faults = 0;
  long client_faults = 0;
  static double at(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
  }
  void add_run(const std::vector<double>& run) {
    all.insert(all.end(), run.begin(), run.end());
    run_medians.push_back(at(run, 0.5));
  }
};

void print(const char* label, const Series& s) {
  std::printf("  %-34s median %7.2f  p90 %7.2f  min %7.2f  max %7.2f ms   runs' medians:", label,
              Series::at(s.all, 0.5), Series::at(s.all, 0.9), Series::at(s.all, 0), Series::at(s.all, 1));
  for (double m : s.run_medians) std::printf(" %.1f", m);
  std::printf("   peak %.0f MiB\n", s.peak_mib);
}

void compare(const char* what, const Series& ours, const Series& ref) {
  std::printf("%s\n", what);
  print("korvel --serve:", ours);
  print("reference:", ref);
  const double lo = *std::min_element(ours.run_medians.begin(), ours.run_medians.end());
  const double hi = *std::max_element(ours.run_medians.begin(), ours.run_medians.end());
  std::printf(
      "  ratio of the medians %.2fx (p90 %.2fx); slowest run's median / fastest's %.2fx; "
      "page faults per call: server %ld, client %ld\n",
      Series::at(ours.all, 0.5) / Series::at(ref.all, 0.5), Series::at(ours.all, 0.9) / Series::at(ref.all, 0.9),
      hi / lo, ours.faults / std::max(1L, long(ours.all.size())),
      ours.client_faults / std::max(1L, long(ours.all.size())));
}

}  // namespace

int main(int argc, char** argv) {
  bool python = false;
  int pause_ms = 0;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--python") python = true;
    else if (a == "--pause-ms" && i + 1 < argc) pause_ms = std::max(0, std::atoi(argv[++i]));
    else positional.push_back(a);
  }
  const int runs = positional.size() > 0 ? std::max(1, std::atoi(positional[0].c_str())) : 5;
  const int calls = positional.size() > 1 ? std::max(3, std::atoi(positional[1].c_str())) : 16;
  const std::string binary = positional.size() > 2 ? positional[2] : KORVEL_BINARY;
  bench::print_load_average("the start");

  const fs::path work = fs::temp_directory_path() / ("korvel-bench-spread-" + std::to_string(getpid()));
  fs::remove_all(work);
  const fs::path xdg = work / "xdg";
  db::init(xdg / "in.dravel.korvel");
  bench::fill_catalog();
  auto files = bench::photo_like_files(fs::temp_directory_path() / "korvel-bench-get-image", "large_6000x4000", 1, 6000,
                                       4000, false, 1);
  if (files.empty()) return 1;
  const std::string image = files[0].string();
  const std::string expected_b64 = bench_support::run_capture({"base64", "-w0", image});
  if (expected_b64.empty()) return 1;

  const char* list_args = R"({"dirPath": "/lib", "sortOption": "capture_time", "sortOrder": "desc",
                              "filters": {"attributeFilter": {}, "metadataFilters": []}})";
  auto filters = db::read_filters(Json::parse(list_args)["filters"]);
  if (!filters.ok()) return 1;
  const std::string select = ".output /dev/null\n" +
                             bench::inline_binds(bench::image_statement("/lib", *filters, "capture_time", "desc")) +
                             ";\n.output\n.print done\n";
  const std::string image_args = "{\"imagePath\":" + Json(image).dump() + "}";
  const std::string image_body = "{\"ok\":\"" + expected_b64 + "\"}";

  Series image_ours, image_ref, list_ours, list_ref;
  size_t list_bytes = 0;
  for (int r = 0; r < runs; ++r) {
    bench::KorvelServer server(binary, xdg.string());
    if (!server.ok()) return 1;
    if (!bench::wait_until_quiet(server.pid(), std::chrono::seconds(180)))
      std::printf("(run %d: the server never became idle)\n", r + 1);
    bench::Shell shell(db::get_db_path());
    if (!shell.ok()) return 1;
    httplib::Client client("127.0.0.1", server.port());
    client.set_keep_alive(true);
    client.set_read_timeout(120, 0);
    const httplib::Headers auth = {{"Authorization", "Bearer " + server.token()}};
    auto call = [&](const char* cmd, const std::string& args) {
      auto res = client.Post((std::string("/ipc/") + cmd).c_str(), auth, args, "application/json");
      return res && res->status == 200 ? res->body : std::string();
    };
    std::unique_ptr<PythonClient> py;
    if (python) py = std::make_unique<PythonClient>(server.port(), server.token());
    // One timed call of ours: its time, and whether its size was `expected`.
    auto timed = [&](const char* cmd, const std::string& args, size_t expected, Series& s, std::vector<double>& out) {
      if (pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
      const long f0 = minor_faults(server.pid());
      bool same = false;
      if (py) {
        double ms = 0;
        size_t bytes = 0;
        long client = 0;
        same = py->call(cmd, args, ms, bytes, client) && bytes == expected;
        out.push_back(ms);
        s.client_faults += client;
      } else {
        const long c0 = own_minor_faults();
        const auto t0 = Clock::now();
        same = call(cmd, args).size() == expected;
        out.push_back(ms_since(t0));
        s.client_faults += own_minor_faults() - c0;
      }
      s.faults += minor_faults(server.pid()) - f0;
      return same;
    };
    if (call("get_image", image_args) != image_body) {
      std::fprintf(stderr, "get_image did not answer the file's base64 text\n");
      return 1;
    }
    list_bytes = call("get_catalog_dir_images", list_args).size();
    std::vector<double> io, ir, lo, lr;
    for (int i = 0; i < calls; ++i) {
      const bool same = timed("get_image", image_args, image_body.size(), image_ours, io);
      auto t0 = Clock::now();
      const bool ref_same = bench_support::run_capture({"base64", "-w0", image}, 0,
                                                       r == 0 && i == 0 ? &image_ref.peak_mib : nullptr)
                                .size() == expected_b64.size();
      ir.push_back(ms_since(t0));
      const bool listed = timed("get_catalog_dir_images", list_args, list_bytes, list_ours, lo);
      t0 = Clock::now();
      if (!shell.answer(select)) return 1;
      lr.push_back(ms_since(t0));
      if (!same || !ref_same || !listed) {
        std::fprintf(stderr, "a reply differed in size\n");
        return 1;
      }
    }
    image_ours.add_run(io);
    image_ref.add_run(ir);
    list_ours.add_run(lo);
    list_ref.add_run(lr);
    image_ours.peak_mib = list_ours.peak_mib = std::max(image_ours.peak_mib, server.peak_rss_mib());
    list_ref.peak_mib = std::max(list_ref.peak_mib, bench::peak_rss_mib(shell.pid()));
  }
  std::printf("%d runs of %d calls each, one server start per run; client: %s; %s\n", runs, calls,
              python ? "Python's http.client" : "cpp-httplib",
              pause_ms > 0 ? ("a pause of " + std::to_string(pause_ms) + " ms before each call of ours").c_str()
                           : "calls back to back");
  compare(("get_image of one " + std::to_string(expected_b64.size() / 1000) + " kB base64 reply, against base64 -w0")
              .c_str(),
          image_ours, image_ref);
  compare(("get_catalog_dir_images at the root, " + std::to_string(list_bytes / 1000) +
           " kB, against the sqlite3 shell")
              .c_str(),
          list_ours, list_ref);
  bench::print_load_average("the end");
  if (!std::getenv("KORVEL_BENCH_KEEP")) fs::remove_all(work);
  return 0;
}
