// get_dir_images of a new folder of small camera JPEGs, beside the same
// files read by `exiv2 -pt` in one process. Three figures, each the median
// of `runs` runs on a fresh catalog:
//   - korvel --serve, the command through the loopback transport;
//   - the library path (commands::get_dir_images in this process);
//   - exiv2 -pt over every file, output to /dev/null.
// Peak RSS of the korvel process, of this process and of exiv2 beside them.
//
//   bench_add_folder [files=2000] [runs=3]
#include <httplib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "intake/insert.hpp"
#include "db/queries.hpp"
#include "fs_helpers/fs_helpers.hpp"
#include "main/commands.hpp"
#include "platform/app.hpp"
#include "semantic_search/vector_index.hpp"
#include "utils/json.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Peak resident set of a running process, in MiB.
double peak_rss_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

// A folder of `count` copies of the camera samples, in turn.
std::vector<std::string> make_folder(const fs::path& folder, int count) {
  std::vector<fs::path> samples;
  for (const auto& e : fs::directory_iterator(KORVEL_FIXTURE_PHOTOS))
    if (e.path().extension() == ".jpg") samples.push_back(e.path());
  std::sort(samples.begin(), samples.end());
  fs::create_directories(folder);
  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i) {
    const fs::path& s = samples[i % samples.size()];
    fs::path p = folder / (std::to_string(100000 + i) + "_" + s.filename().string());
    fs::copy_file(s, p);
    paths.push_back(p.string());
  }
  return paths;
}

// exiv2 -pt over all files, once: seconds and the child's peak RSS (MiB).
std::pair<double, double> run_exiv2(const std::vector<std::string>& paths) {
  std::vector<char*> argv = {const_cast<char*>("exiv2"), const_cast<char*>("-pt")};
  for (const auto& p : paths) argv.push_back(const_cast<char*>(p.c_str()));
  argv.push_back(nullptr);
  auto t = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execvp("exiv2", argv.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  double secs = seconds_since(t);
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 127) {
    std::fprintf(stderr, "exiv2 did not run\n");
    std::exit(1);
  }
  return {secs, usage.ru_maxrss / 1024.0};
}

// korvel --serve on a fresh data folder: seconds of the get_dir_images call
// and the server's peak RSS (MiB).
std::pair<double, double> run_server(const fs::path& data_home, const fs::path& folder, size_t expect) {
  int out[2];
  if (::pipe(out) != 0) std::exit(1);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::execl(KORVEL_BINARY, "korvel", "--serve", nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  Json hello = Json::parse(line, nullptr, false);
  if (!hello.is_object()) {
    std::fprintf(stderr, "korvel --serve did not start: %s\n", line.c_str());
    std::exit(1);
  }
  std::string url = hello.value("url", "");
  int port = std::stoi(url.substr(url.rfind(':') + 1));
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(600, 0);
  Json args = {{"dirPath", folder.string()},
               {"sortOption", "name"},
               {"sortOrder", "asc"},
               {"filters", Json::parse(R"({"attributeFilter": {}, "textFilter": null, "metadataFilters": [],
                                           "semanticSearchText": null})")},
               {"includeSubfolders", false}};
  std::string body = args.dump();
  httplib::Headers headers = {{"Authorization", "Bearer " + hello.value("token", "")}};
  auto t = Clock::now();
  auto res = client.Post("/ipc/get_dir_images", headers, body, "application/json");
  double secs = seconds_since(t);
  size_t listed = 0;
  if (res && res->status == 200) {
    Json reply = Json::parse(res->body, nullptr, false);
    if (reply.contains("ok")) listed = reply["ok"].size();
  }
  double rss = peak_rss_mib(pid);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(out[0]);
  if (listed != expect) {
    std::fprintf(stderr, "korvel listed %zu of %zu files\n", listed, expect);
    std::exit(1);
  }
  return {secs, rss};
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 2000;
  int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  fs::path work = fs::temp_directory_path() / ("korvel-bench-add-folder-" + std::to_string(::getpid()));
  fs::create_directories(work);
  std::printf("get_dir_images of a new folder of %d small camera JPEGs (copies of %s)\n", count, KORVEL_FIXTURE_PHOTOS);

  std::vector<double> ref, server, library;
  double ref_rss = 0, server_rss = 0;
  for (int r = 0; r < runs; ++r) {
    fs::path folder = work / ("photos" + std::to_string(r));
    auto paths = make_folder(folder, count);
    auto [e_secs, e_rss] = run_exiv2(paths);
    auto [s_secs, s_rss] = run_server(work / ("home" + std::to_string(r)), folder, paths.size());
    ref.push_back(e_secs);
    server.push_back(s_secs);
    ref_rss = std::max(ref_rss, e_rss);
    server_rss = std::max(server_rss, s_rss);
  }

  // The library path, in this process: one catalog, a new folder per run.
  db::init(work / "libdata");
  semantic_search::set_index_folder(work / "libdata");
  for (int r = 0; r < runs; ++r) {
    fs::path folder = work / ("lib" + std::to_string(r));
    auto paths = make_folder(folder, count);
    auto t = Clock::now();
    auto reply = commands::get_dir_images(folder.string(), "name", "asc", db::Filters{}, false);
    library.push_back(seconds_since(t));
    if (!reply.ok() || reply.value().size() != paths.size()) {
      std::fprintf(stderr, "library path failed\n");
      return 1;
    }
  }
  // Where the library path's time goes, on one more new folder.
  double walk_s, insert_s, list_s, read_s[2];
  {
    fs::path folder = work / "split";
    auto paths = make_folder(folder, count);
    auto t = Clock::now();
    auto files = fs_helpers::get_dir_image_files(folder.string(), false);
    walk_s = seconds_since(t);
    t = Clock::now();
    auto added = intake::insert_images(*files);
    insert_s = seconds_since(t);
    t = Clock::now();
    auto listed = db::get_images_in_path(folder.string(), db::Filters{}, "name", "asc");
    list_s = seconds_since(t);
    if (!added.ok() || !listed.ok()) return 1;
    // The metadata reads alone, on one thread and on four.
    for (unsigned threads : {1u, 4u}) {
      std::atomic<size_t> next{0};
      t = Clock::now();
      std::vector<std::thread> pool;
      for (unsigned k = 0; k < threads; ++k)
        pool.emplace_back([&] {
          for (size_t i; (i = next++) < files->size();) (void)db::read_file_metadata((*files)[i].image_path);
        });
      for (auto& th : pool) th.join();
      read_s[threads == 1 ? 0 : 1] = seconds_since(t);
    }
  }
  rusage self{};
  ::getrusage(RUSAGE_SELF, &self);

  double e = median(ref), s = median(server), l = median(library);
  std::printf("%-44s %8.0f files/s  (%.3f s)  peak RSS %6.1f MiB\n", "reference: exiv2 -pt, one process", count / e, e,
              ref_rss);
  std::printf("%-44s %8.0f files/s  (%.3f s)  peak RSS %6.1f MiB  ratio %.2fx\n", "ours: korvel --serve get_dir_images",
              count / s, s, server_rss, e / s);
  std::printf("%-44s %8.0f files/s  (%.3f s)  peak RSS %6.1f MiB  ratio %.2fx\n",
              "ours: library commands::get_dir_images", count / l, l, self.ru_maxrss / 1024.0, e / l);
  std::printf("  library split: walk %.3f s, insert_images %.3f s, listing %.3f s\n", walk_s, insert_s, list_s);
  std::printf("  metadata reads alone: %.3f s on 1 thread, %.3f s on 4\n", read_s[0], read_s[1]);
  std::printf("(ratio = reference time / our time; >= 1.0 means at least as fast as the reference)\n");
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
