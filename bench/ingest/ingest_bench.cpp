// Ingest throughput against the command-line tools that do the same work:
//
//   copy: a copy-ingest of ~2 GB of generated JPEGs of mixed sizes from one
//         folder to another on the same disk, catalog rows included,
//         against `cp -r` of the same folder, and against `cp -r && sync`;
//   add:  an add of 10,000 small JPEGs with EXIF into the catalog, against
//         `exiv2 -pt` over the same files (one process for all of them);
//         add-camera: the same with copies of the camera samples;
//   move: a move-ingest of ~1 GB of the same kind of JPEGs, then of the
//         add mode's small JPEGs, from /dev/shm (another file system, as a
//         card is) into the work folder, against
//         `mv` of the same folder between the same file systems followed by
//         `sync` (our moved files are on disk before their sources go).
//         With KORVEL_BENCH_OTHER naming another build's korvel (in its own
//         bin folder, beside the modules it loads), that one is timed too,
//         in the same rounds.
//
//   ingest_bench [copy|add|add-camera|move|both] [work folder=/tmp/korvel-ingest-bench] [GB=2, move: 1] [files=10000]
//
// "both" runs copy and add.
// Ours is the page's ingest_images call to `korvel --serve`, the path a
// user takes. Each side runs several times (three copies, five adds),
// alternating, after a sync; the best run counts, and the machine's load
// average is printed beside the figures. The server starts on a fresh data
// home each time (its start-up is not timed), so each side's peak RSS is
// its own process's. The files are generated once and kept in the work
// folder, by a child process of their own, so the driver that starts both
// sides stays small.
#include <fcntl.h>
#include <gexiv2/gexiv2.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "db/exif.hpp"
#include "image_helpers/codec.hpp"
#include "support/korvel_server.hpp"
#include "utils/json.hpp"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

bool g_generate_only = false;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The 1-minute load average and the processors, for the figures' context.
std::string machine_load() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  char text[64];
  std::snprintf(text, sizeof text, "load %.1f on %ld cpus", one, ::sysconf(_SC_NPROCESSORS_ONLN));
  return text;
}

std::vector<uint8_t> noise_jpeg(uint32_t w, uint32_t h, int quality, uint32_t seed) {
  image_helpers::RgbImage img;
  img.width = w;
  img.height = h;
  img.pixels.resize(size_t{w} * h * 3);
  uint32_t x = seed * 2654435761u + 7;
  for (size_t i = 0; i < img.pixels.size(); ++i) {
    // Smooth gradients with some noise: sizes like camera files.
    if (i % 3 == 0) x = x * 1103515245u + 12345u;
    img.pixels[i] = static_cast<uint8_t>(((i / 3) % w) * 255 / w / 2 + (x >> 25));
  }
  return *image_helpers::encode_jpeg(img, quality);
}

void write_bytes(const fs::path& p, const std::vector<uint8_t>& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Runs argv once; wall seconds and the child's peak RSS in KiB.
struct RunResult {
  double seconds = 0;
  long rss_kib = 0;
  int status = 0;
};
RunResult run(const std::vector<std::string>& args, bool quiet) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto start = Clock::now();
  pid_t pid = 0;
  RunResult r;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    r.status = -1;
    return r;
  }
  struct rusage usage {};
  wait4(pid, &r.status, 0, &usage);
  r.seconds = seconds_since(start);
  r.rss_kib = usage.ru_maxrss;
  posix_spawn_file_actions_destroy(&actions);
  return r;
}

// One ingest through the real binary: `korvel --serve` on a fresh data
// home, the page's ingest_images call timed from request to reply (the
// reply comes once every file is in the catalog), then the server's peak
// RSS. The catalog must then hold `expected` images. Seconds < 0 on failure.
RunResult ingest_through_binary(const fs::path& home, const Json& settings, size_t expected,
                                const std::string& binary = {}) {
  RunResult r;
  fs::create_directories(home);
  double rss_mib = 0;
  {
    // KORVEL_BENCH_BINARY names another build of korvel to measure in its
    // place (an older one, to compare two builds in one window); `binary`,
    // when given, comes before both.
    const char* other = std::getenv("KORVEL_BENCH_BINARY");
    bench::KorvelServer server(!binary.empty() ? binary : other && *other ? other : KORVEL_BINARY, home.string());
    if (!server.ok()) return {-1, 0, -1};
    // The page asks for the catalog's tags when it opens: the server has
    // its commands loaded and its start-up job done before anyone can
    // start an ingest, and neither is timed here.
    if (server.call("get_tags", "{}").rfind("{\"ok\"", 0) != 0) return {-1, 0, -1};
    auto start = Clock::now();
    std::string reply = server.call("ingest_images", Json({{"ingestSettings", settings}}).dump());
    r.seconds = seconds_since(start);
    rss_mib = server.peak_rss_mib();
    if (Json::parse(reply, nullptr, false) != Json({{"ok", nullptr}})) {
      std::fprintf(stderr, "ingest_images answered: %s\n", reply.c_str());
      r.seconds = -1;
    }
  }
  r.rss_kib = static_cast<long>(rss_mib * 1024);
  sqlite3* db = nullptr;
  const std::string catalog = (home / "in.dravel.korvel" / "korvel_database.db").string();
  int64_t images = -1;
  if (sqlite3_open_v2(catalog.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "select count(*) from image", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      images = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  if (images != static_cast<int64_t>(expected)) {
    std::fprintf(stderr, "the catalog holds %lld images of %zu\n", static_cast<long long>(images), expected);
    r.seconds = -1;
  }
  return r;
}

Json request(const std::string& type, const fs::path& source, const fs::path& destination) {
  Json disposition = {{"type", type}};
  if (type != "add") {
    disposition["organizeBy"] = {{"type", "originalFolder"}};
    disposition["destination"] = {{"path", destination.string()}, {"subfolder", nullptr}};
  }
  return {{"fileDisposition", disposition},  {"selectedFolderPaths", {source.string()}},
          {"includeSubfolders", true},       {"ingestSuspectedDuplicates", false},
          {"selectedImages", Json::array()}, {"metadata", {{"tags", Json::array()}}},
          {"folderPath", source.string()}};
}

uint64_t folder_bytes(const fs::path& p, size_t* files) {
  uint64_t total = 0;
  *files = 0;
  for (auto& e : fs::recursive_directory_iterator(p))
    if (e.is_regular_file()) {
      total += e.file_size();
      ++*files;
    }
  return total;
}

// Generated JPEGs of mixed sizes (those of cameras from 0.3 to 24
// megapixels) in folders of 200, about `gigabytes` in all; kept when the
// folder already holds that much. The total bytes; the files in `files`.
uint64_t mixed_jpegs(const fs::path& source, double gigabytes, size_t* files) {
  const uint64_t wanted = static_cast<uint64_t>(gigabytes * 1024 * 1024 * 1024);
  *files = 0;
  uint64_t have = fs::exists(source) ? folder_bytes(source, files) : 0;
  if (have >= wanted) return have;
  std::printf("generating %.1f GB of JPEGs in %s ...\n", gigabytes, source.c_str());
  fs::remove_all(source);
  struct Size {
    uint32_t w, h;
    int q;
  };
  const Size sizes[] = {{640, 480, 85}, {1600, 1200, 90}, {3000, 2000, 92}, {4000, 3000, 95}, {6000, 4000, 95}};
  std::vector<std::vector<uint8_t>> bases;
  for (size_t i = 0; i < std::size(sizes); ++i) bases.push_back(noise_jpeg(sizes[i].w, sizes[i].h, sizes[i].q, i));
  have = 0;
  *files = 0;
  for (size_t i = 0; have < wanted; ++i) {
    const auto& b = bases[(i * 7) % bases.size()];
    write_bytes(source / ("DCIM" + std::to_string(100 + i / 200)) / ("IMG_" + std::to_string(i) + ".jpg"), b);
    have += b.size();
    ++*files;
  }
  return have;
}

void bench_copy(const fs::path& work, double gigabytes) {
  const fs::path source = work / "copy-source";
  size_t files = 0;
  const uint64_t have = mixed_jpegs(source, gigabytes, &files);
  if (g_generate_only) return;
  std::printf("copy: %zu files, %.2f GB (%s)\n", files, static_cast<double>(have) / (1 << 30), machine_load().c_str());

  const Json settings = request("copy", source, work / "copy-ours");
  // Warm the page cache with the source once.
  for (auto& e : fs::recursive_directory_iterator(source))
    if (e.is_regular_file()) {
      std::ifstream in(e.path(), std::ios::binary);
      static char buf[1 << 20];
      while (in.read(buf, sizeof buf)) {
      }
    }
  // Ours returns once every copy is on disk (a catalog row never names a
  // copy that a power loss can take), so beside plain `cp -r` (its copies
  // still in the page cache when it exits) the reference that does the same
  // work is `cp -r` followed by `sync`, timed to the end of the sync.
  double ours = 1e9, ref = 1e9, ref_sync = 1e9;
  long ours_rss = 0, ref_rss = 0;
  for (int round = 0; round < 3; ++round) {
    fs::remove_all(work / "copy-ours");
    fs::remove_all(work / "copy-cp");
    fs::remove_all(work / "home");
    ::sync();
    auto o = ingest_through_binary(work / "home", settings, files);
    if (o.seconds >= 0) ours = std::min(ours, o.seconds);
    ours_rss = std::max(ours_rss, o.rss_kib);
    fs::remove_all(work / "copy-cp");
    ::sync();
    auto r = run({"cp", "-r", source.string(), (work / "copy-cp").string()}, false);
    if (r.status != 0) std::fprintf(stderr, "cp failed\n");
    ref = std::min(ref, r.seconds);
    ref_rss = std::max(ref_rss, r.rss_kib);
    fs::remove_all(work / "copy-cp");
    ::sync();
    auto start = Clock::now();
    auto rs = run({"cp", "-r", source.string(), (work / "copy-cp").string()}, false);
    ::sync();
    if (rs.status != 0) std::fprintf(stderr, "cp failed\n");
    ref_sync = std::min(ref_sync, seconds_since(start));
  }
  const double gb = static_cast<double>(have) / (1 << 30);
  std::printf("copy-ingest: ours %.3f s (%.2f GB/s)\n", ours, gb / ours);
  std::printf("  cp -r         %.3f s (%.2f GB/s), ratio %.2fx of cp -r\n", ref, gb / ref, ref / ours);
  std::printf("  cp -r && sync %.3f s (%.2f GB/s), ratio %.2fx of cp -r && sync\n", ref_sync, gb / ref_sync,
              ref_sync / ours);
  std::printf("copy-ingest peak RSS: ours (korvel --serve) %ld MiB, cp -r %ld MiB (%s)\n", ours_rss / 1024,
              ref_rss / 1024, machine_load().c_str());
  fs::remove_all(work / "copy-ours");
  fs::remove_all(work / "copy-cp");
}

// `count` copies of one small JPEG with EXIF and IPTC, in folders of 500;
// kept when the folder already holds that many files.
void small_jpegs(const fs::path& source, size_t count) {
  size_t files = 0;
  if (!fs::exists(source) || (folder_bytes(source, &files), files != count)) {
    std::printf("generating %zu small JPEGs with EXIF in %s ...\n", count, source.c_str());
    fs::remove_all(source);
    fs::create_directories(source);
    const fs::path base = source / "base.tmp";
    write_bytes(base, noise_jpeg(64, 48, 80, 1));
    gexiv2_initialize();
    GExiv2Metadata* m = gexiv2_metadata_new();
    gexiv2_metadata_open_path(m, base.c_str(), nullptr);
    const char* tags[][2] = {{"Exif.Image.Make", "Canon"},
                             {"Exif.Image.Model", "Canon EOS 40D"},
                             {"Exif.Photo.DateTimeOriginal", "2024:03:05 14:07:09"},
                             {"Exif.Photo.ExposureTime", "1/160"},
                             {"Exif.Photo.FNumber", "71/10"},
                             {"Exif.Photo.ISOSpeedRatings", "100"},
                             {"Exif.Photo.FocalLength", "135/1"},
                             {"Iptc.Application2.Keywords", "bench"}};
    for (auto& t : tags) gexiv2_metadata_try_set_tag_string(m, t[0], t[1], nullptr);
    gexiv2_metadata_save_file(m, base.c_str(), nullptr);
    g_object_unref(m);
    for (size_t i = 0; i < count; ++i) {
      fs::path dir = source / ("d" + std::to_string(i / 500));
      fs::create_directories(dir);
      fs::copy_file(base, dir / ("IMG_" + std::to_string(i) + ".jpg"));
    }
    fs::remove(base);
  }
}

// `count` copies of the camera samples (their full EXIF, maker notes and
// previews), in turn, in folders of 500; kept when the folder already holds
// that many files.
void camera_jpegs(const fs::path& source, size_t count) {
  size_t files = 0;
  if (fs::exists(source) && (folder_bytes(source, &files), files == count)) return;
  std::printf("copying %zu camera JPEGs into %s ...\n", count, source.c_str());
  fs::remove_all(source);
  std::vector<fs::path> samples;
  for (const auto& e : fs::directory_iterator(KORVEL_FIXTURE_PHOTOS))
    if (e.path().extension() == ".jpg") samples.push_back(e.path());
  std::sort(samples.begin(), samples.end());
  for (size_t i = 0; i < count; ++i) {
    fs::path dir = source / ("d" + std::to_string(i / 500));
    fs::create_directories(dir);
    fs::copy_file(samples[i % samples.size()], dir / ("IMG_" + std::to_string(i) + ".jpg"));
  }
}

void bench_add(const fs::path& work, size_t count, bool camera) {
  const fs::path source = work / (camera ? "add-camera-source" : "add-source");
  if (camera) camera_jpegs(source, count);
  else small_jpegs(source, count);
  if (g_generate_only) return;
  std::vector<std::string> paths;
  for (auto& e : fs::recursive_directory_iterator(source))
    if (e.is_regular_file()) paths.push_back(e.path().string());
  std::sort(paths.begin(), paths.end());
  std::printf("add%s: %zu files (%s)\n", camera ? " (camera JPEGs)" : "", paths.size(), machine_load().c_str());

  const Json settings = request("add", source, {});
  std::vector<std::string> exiv2 = {"exiv2", "-pt"};
  exiv2.insert(exiv2.end(), paths.begin(), paths.end());
  const char* other = std::getenv("KORVEL_BENCH_OTHER");
  double ours = 1e9, ref = 1e9, older = 1e9;
  long ours_rss = 0, ref_rss = 0, older_rss = 0;
  for (int round = 0; round < 5; ++round) {
    fs::remove_all(work / "home");
    ::sync();
    auto o = ingest_through_binary(work / "home", settings, paths.size());
    if (o.seconds >= 0) ours = std::min(ours, o.seconds);
    ours_rss = std::max(ours_rss, o.rss_kib);
    if (other) {
      fs::remove_all(work / "home");
      ::sync();
      auto b = ingest_through_binary(work / "home", settings, paths.size(), other);
      if (b.seconds >= 0) older = std::min(older, b.seconds);
      older_rss = std::max(older_rss, b.rss_kib);
    }
    auto r = run(exiv2, true);
    ref = std::min(ref, r.seconds);
    ref_rss = std::max(ref_rss, r.rss_kib);
  }
  const double n = static_cast<double>(paths.size());
  std::printf("add: ours %.3f s (%.0f files/s), exiv2 -pt %.3f s (%.0f files/s), ratio %.2fx of exiv2 -pt\n", ours,
              n / ours, ref, n / ref, ref / ours);
  if (other)
    std::printf("  other %s: %.3f s, ratio %.2fx of exiv2 -pt, peak RSS %ld MiB\n", other, older, ref / older,
                older_rss / 1024);
  std::printf("add peak RSS: ours (korvel --serve) %ld MiB, exiv2 -pt %ld MiB (%s)\n", ours_rss / 1024, ref_rss / 1024,
              machine_load().c_str());
}

// The card for one round: a fresh copy of the generated folder in /dev/shm
// (not timed), and nothing left to write back when the timed move starts.
bool fresh_card(const fs::path& source, const fs::path& card) {
  fs::remove_all(card);
  fs::create_directories(card.parent_path());
  auto r = run({"cp", "-r", source.string(), card.string()}, false);
  ::sync();
  return r.status == 0;
}

// One workload of the move mode: the files of `source`, put on a fresh
// card in /dev/shm before each round, moved into the work folder.
void move_rounds(const fs::path& work, const fs::path& source) {
  size_t files = 0;
  const uint64_t have = folder_bytes(source, &files);
  const fs::path shm = "/dev/shm/korvel-ingest-bench-" + std::to_string(::getpid());
  const fs::path card = shm / "card", target = work / "move-target";
  struct stat a {
  }, b{};
  fs::create_directories(shm);
  if (::stat(shm.c_str(), &a) != 0 || ::stat(work.c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    std::fprintf(stderr, "/dev/shm is not another file system than %s: no move across file systems\n", work.c_str());
    fs::remove_all(shm);
    return;
  }
  const char* other = std::getenv("KORVEL_BENCH_OTHER");
  std::printf("move: %zu files, %.3f GB from /dev/shm to %s (%s)\n", files, static_cast<double>(have) / (1 << 30),
              work.c_str(), machine_load().c_str());

  const Json settings = request("move", card, target);
  // Each round: ours, the other binary and `mv && sync`, in an order that
  // turns round by round, each from a fresh card into an empty target.
  struct Side {
    std::string name;
    double best = 1e9;
    long rss = 0;
    std::vector<double> all{};
  };
  Side ours{"ours"}, older{"other"}, mv{"mv && sync"};
  for (int round = 0; round < 6; ++round) {
    Side* order[] = {&ours, &older, &mv};
    std::rotate(order, order + round % 3, order + 3);
    for (Side* side : order) {
      if (side == &older && !other) continue;
      fs::remove_all(target);
      fs::remove_all(work / "home");
      if (!fresh_card(source, card)) {
        std::fprintf(stderr, "could not fill the card\n");
        fs::remove_all(shm);
        return;
      }
      double seconds = -1;
      if (side == &mv) {
        auto start = Clock::now();
        auto r = run({"mv", card.string(), target.string()}, false);
        ::sync();
        seconds = seconds_since(start);
        if (r.status != 0) seconds = -1;
        side->rss = std::max(side->rss, r.rss_kib);
      } else {
        auto r = ingest_through_binary(work / "home", settings, files, side == &ours ? std::string() : other);
        seconds = r.seconds;
        side->rss = std::max(side->rss, r.rss_kib);
      }
      size_t moved = 0, left = 0;
      if (fs::exists(target)) folder_bytes(target, &moved);
      if (fs::exists(card)) folder_bytes(card, &left);
      if (moved != files || left != 0) {
        std::fprintf(stderr, "%s: %zu files at the target, %zu left on the card, of %zu\n", side->name.c_str(), moved,
                     left, files);
        seconds = -1;
      }
      if (seconds >= 0) side->best = std::min(side->best, seconds);
      side->all.push_back(seconds);
    }
  }
  const double gb = static_cast<double>(have) / (1 << 30);
  auto rounds = [](const Side& side) {
    std::string text;
    for (double t : side.all) text += (text.empty() ? "" : ", ") + std::to_string(t).substr(0, 5);
    return text;
  };
  std::printf("move-ingest: ours %.3f s (%.2f GB/s, %.0f files/s; rounds %s)\n", ours.best, gb / ours.best,
              static_cast<double>(files) / ours.best, rounds(ours).c_str());
  if (other)
    std::printf("  other %s: %.3f s (%.2f GB/s; rounds %s), ours %.2fx of it\n", other, older.best, gb / older.best,
                rounds(older).c_str(), older.best / ours.best);
  std::printf("  mv && sync %.3f s (%.2f GB/s; rounds %s), ratio %.2fx of mv && sync\n", mv.best, gb / mv.best,
              rounds(mv).c_str(), mv.best / ours.best);
  std::printf("move-ingest peak RSS: ours (korvel --serve) %ld MiB%s, mv %ld MiB (%s)\n", ours.rss / 1024,
              other ? (", other " + std::to_string(older.rss / 1024) + " MiB").c_str() : "", mv.rss / 1024,
              machine_load().c_str());
  fs::remove_all(target);
  fs::remove_all(shm);
}

// Large files (the copy mode's mix, ~1 GB) and many small ones (the add
// mode's): per-file costs such as flushes show in the second.
void bench_move(const fs::path& work, double gigabytes, size_t count) {
  size_t files = 0;
  mixed_jpegs(work / "move-source", gigabytes, &files);
  small_jpegs(work / "add-source", count);
  if (g_generate_only) return;
  move_rounds(work, work / "move-source");
  move_rounds(work, work / "add-source");
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "both";
  fs::path work = argc > 2 ? argv[2] : "/tmp/korvel-ingest-bench";
  double gigabytes = argc > 3 ? std::atof(argv[3]) : (mode == "move" ? 1.0 : 2.0);
  size_t count = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 10000;
  fs::create_directories(work);
  // The indexing that follows an ingest finds no model and asks no network.
  ::setenv("HF_ENDPOINT", "http://127.0.0.1:9", 1);
  ::setenv("HF_HUB_CACHE", (work / "no-model-cache").c_str(), 1);
  pid_t gen = ::fork();
  if (gen == 0) {
    g_generate_only = true;
    if (mode == "copy" || mode == "both") bench_copy(work, gigabytes);
    if (mode == "add" || mode == "both") bench_add(work, count, false);
    if (mode == "add-camera") bench_add(work, count, true);
    if (mode == "move") bench_move(work, gigabytes, count);
    std::fflush(stdout);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(gen, &status, 0);
  if (mode == "copy" || mode == "both") bench_copy(work, gigabytes);
  if (mode == "add" || mode == "both") bench_add(work, count, false);
  if (mode == "add-camera") bench_add(work, count, true);
  if (mode == "move") bench_move(work, gigabytes, count);
  return 0;
}
