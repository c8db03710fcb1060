// Exports N generated 6000 × 4000 JPEGs resized to a 2048-pixel long edge as
// JPEG quality 85, with all cores: through the real binary's export_images
// over its loopback transport, against `vipsthumbnail -s 2048` with the same
// quality on the same files, run as one process per core over an equal
// share of the files each. The start of the vipsthumbnail processes (timed
// as the same processes starting and printing their version) is not
// counted.
//
//   bench_export [count=100] [work folder]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "image_helpers/codec.hpp"
#include "support/korvel_server.hpp"
#include "utils/json.hpp"

// Measures the same batch resize done by two programs and prints their times and memory. The
// generated photos go into one folder that both sides read, and each side writes to its own output
// folder, whose file count is checked before its time is used. The server runs first and has ended
// its export before the vipsthumbnail processes start, so the two never compete for the cores. A
// failed step ends the run with 1 and no ratio, because a partial result would compare unequal
// work.
extern char** environ;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A photo-like picture: smooth gradients with fine texture, so that the
// JPEG is of a camera's size (several MB), not a flat one.
std::vector<uint8_t> photo_jpeg(uint32_t w, uint32_t h, uint32_t seed) {
  image_helpers::RgbImage img{w, h, std::vector<uint8_t>(size_t(w) * h * 3)};
  uint32_t r = seed * 2654435761u + 1;
  for (uint32_t y = 0; y < h; ++y) {
    uint8_t* row = img.pixels.data() + size_t(y) * w * 3;
    for (uint32_t x = 0; x < w; ++x) {
      r = r * 1664525u + 1013904223u;
      // The top five bits give 0 to 31, shifted to -16 to 15. One value serves all three channels,
      // so the texture changes brightness rather than hue.
      const int noise = int(r >> 27) - 16;
      // The clamp matters at both ends: x = 0 with noise -16 would otherwise wrap to 240, and x =
      // 5999 of 6000 gives 254, which noise 15 would lift to 269.
      row[x * 3] = uint8_t(std::clamp(int((x * 255) / w) + noise, 0, 255));
      row[x * 3 + 1] = uint8_t(std::clamp(int((y * 255) / h) + noise, 0, 255));
      row[x * 3 + 2] = uint8_t(std::clamp(int(((x + y + seed * 97) % 512) / 2) + noise, 0, 255));
    }
  }
  return *image_helpers::encode_jpeg(img, 90);
}

// Starts the programs side by side and waits for all of them; false when
// one could not start or failed.
bool run_parallel(const std::vector<std::vector<std::string>>& commands) {
  std::vector<pid_t> pids;
  for (const auto& cmd : commands) {
    std::vector<char*> args;
    for (const auto& a : cmd) args.push_back(const_cast<char*>(a.c_str()));
    // The argument list must end in a null pointer. The other entries point into the strings of
    // `commands`, which therefore have to stay unchanged until the spawn.
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Only the child's standard output is dropped; its error messages still reach the terminal.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    pids.push_back(pid);
  }
  bool ok = true;
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return ok;
}

// Looks at the top level only and skips folders, so the result can be compared directly with the
// number of photos.
size_t count_files(const fs::path& dir) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.is_regular_file() ? 1 : 0;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 100;
  const fs::path work = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "korvel-bench-export";
  // hardware_concurrency may return 0 when the number is unknown; at least one thread and one
  // process are needed below.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  // Empties the work folder, including one named on the command line, so anything kept there is
  // lost. Leftover outputs would otherwise count as results of this run.
  fs::remove_all(work);
  const fs::path photos = work / "photos", ours_out = work / "ours", vips_out = work / "vips";
  for (const auto& d : {photos, ours_out, vips_out, work / "home"}) fs::create_directories(d);

  std::printf("generating %d JPEGs of 6000 x 4000 ...\n", count);
  std::atomic<int> next{0};
  std::vector<std::thread> gen;
  for (unsigned t = 0; t < cores; ++t) {
    gen.emplace_back([&] {
      // Each index is handed out once, and a thread stops at its first index past the end. With
      // 100 photos and 8 threads the counter finishes at 108.
      for (int i; (i = next.fetch_add(1)) < count;) {
        const auto bytes = photo_jpeg(6000, 4000, uint32_t(i));
        char name[32];
        std::snprintf(name, sizeof name, "IMG_%04d.jpg", i);
        std::ofstream(photos / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      }
    });
  }
  // The folder may be listed only after every writer has finished, or files could be missing or
  // short.
  for (auto& t : gen) t.join();
  std::vector<std::string> files;
  uintmax_t bytes = 0;
  for (const auto& e : fs::directory_iterator(photos)) {
    files.push_back(e.path().string());
    bytes += e.file_size();
  }
  // Directory order is unspecified; sorting makes the shares given to the vipsthumbnail processes
  // repeatable.
  std::sort(files.begin(), files.end());
  std::printf("%zu files, %.1f MB each on average, %u cores\n", files.size(), double(bytes) / files.size() / 1e6,
              cores);

  // Ours: the real binary, its catalog holding the folder, one export_images call.
  bench::KorvelServer server(KORVEL_BINARY, (work / "home").string());
  if (!server.ok()) {
    std::fprintf(stderr, "korvel --serve did not start\n");
    return 1;
  }
  const Json filters = Json::parse(
      R"({"attributeFilter": {}, "textFilter": null, "metadataFilters": [], "semanticSearchText": null})");
  const Json added = Json::parse(server.call("get_dir_images", Json({{"dirPath", photos.string()},
                                                                     {"sortOption", "name"},
                                                                     {"sortOrder", "asc"},
                                                                     {"filters", filters},
                                                                     {"includeSubfolders", false}})
                                                                   .dump()));
  Json ids = Json::array();
  for (const auto& img : added["ok"]) ids.push_back(img["id"]);
  // A photo missing from the catalog would not be exported, and the server would be timed on less
  // work than the reference.
  if (ids.size() != files.size()) {
    std::fprintf(stderr, "the catalog holds %zu of %zu files\n", ids.size(), files.size());
    return 1;
  }
  Json settings = Json::parse(R"({
    "exportLocation": {"exportToOption": "specific_folder", "folderPath": "", "subfolder": "",
                       "existingFileAction": "overwrite_without_warning"},
    "fileRenaming": {"enableRenaming": false, "renameTo": "original_name", "customName": "untitled",
                     "startNumber": 1, "fileExtensionsCase": "lower"},
    "fileSettings": {"imageFormat": "jpeg", "quality": 85, "limitSizeEnabled": false, "colorSpace": "srgb",
                     "bitDepth": "8", "hdrOutput": false},
    "imageSizing": {"resizeEnabled": true, "resizeToFit": "long_edge", "enlarge": false,
                    "resizeWidth": 1000, "resizeHeight": 1000, "resizeSize": 2048, "resizeSizeMegapixels": 5,
                    "resizeIn": "pixels", "resizeResolution": 240, "resizeResolutionIn": "pixels_per_inch"}})");
  settings["exportLocation"]["folderPath"] = ours_out.string();
  // Taken after the folder was read into the catalog, so the printed pair shows how far the export
  // itself raised the peak.
  const double rss_before = server.peak_rss_mib();
  const auto t0 = Clock::now();
  const std::string reply = server.call("export_images",
                                        Json({{"imageIds", ids}, {"exportSettings", settings}}).dump());
  const double ours = seconds_since(t0);
  // The reply must match this text exactly, and the files are counted as well, so the time stands
  // only for a complete export.
  if (reply != R"({"ok":[]})" || count_files(ours_out) != files.size()) {
    std::fprintf(stderr, "export failed: %s\n", reply.substr(0, 300).c_str());
    return 1;
  }
  const double ours_rss = server.peak_rss_mib();

  // Reference: one vipsthumbnail per core over its share of the files.
  const std::string out_spec = (vips_out / "%s.jpg[Q=85]").string();
  std::vector<std::vector<std::string>> startup, commands;
  for (unsigned p = 0; p < cores; ++p) {
    startup.push_back({"vipsthumbnail", "--vips-version"});
    std::vector<std::string> cmd = {"vipsthumbnail", "-s", "2048", "-o", out_spec};
    // Deals the files out in turn. For 100 files and 8 cores, process 0 takes files 0, 8, ... 96,
    // and processes 0 to 3 get 13 files each, the others 12.
    for (size_t i = p; i < files.size(); i += cores) cmd.push_back(files[i]);
    // Five words are fixed, so a command of that length has no input file and is left out. This
    // happens when there are fewer files than cores.
    if (cmd.size() > 5) commands.push_back(cmd);
  }
  const auto s0 = Clock::now();
  // Besides giving the start-up time, this finds out whether the tool can be run before the real
  // measurement.
  if (!run_parallel(startup)) {
    std::fprintf(stderr, "vipsthumbnail is not there: run scripts/install-bench-deps.sh\n");
    return 1;
  }
  const double start_cost = seconds_since(s0);
  const auto v0 = Clock::now();
  if (!run_parallel(commands) || count_files(vips_out) != files.size()) {
    std::fprintf(stderr, "vipsthumbnail failed\n");
    return 1;
  }
  // A run of 12.5 s with a start of 0.3 s counts as 12.2 s. The lower bound keeps the result
  // positive when timing jitter makes the start seem longer than the run.
  const double vips = std::max(1e-9, seconds_since(v0) - start_cost);
  const double vips_rss = bench::children_peak_rss_mib();

  const double n = double(files.size());
  std::printf(
      "ours  (korvel export_images):  %7.2f s in all, %6.1f ms per image, peak RSS %.0f MiB (server; %.0f MiB "
      "before the export)\n",
      ours, ours * 1000 / n, ours_rss, rss_before);
  std::printf(
      "vipsthumbnail x %u processes:   %7.2f s in all, %6.1f ms per image, peak RSS %.0f MiB per process "
      "(start of %.3f s not counted)\n",
      cores, vips, vips * 1000 / n, vips_rss, start_cost);
  // Above 1 the server was faster: 10 s against 8 s prints 1.25x.
  std::printf("ratio (vipsthumbnail time / ours): %.2fx\n", vips / ours);
  fs::remove_all(work);
  return 0;
}
