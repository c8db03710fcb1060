// A thousand interrupted ingests: copy, move and cross-file-system move
// ingests of a generated card through the real `korvel --serve`, each one
// cut short at a random moment, then checked for lost photos.
//
//   interrupted_ingest [--runs N=1000] [--photos P=48] [--max-delay-ms D=60] [--work DIR=/tmp/korvel-interrupted]
//                      [--seed S]
//
// Each run writes the card afresh (in the work folder, or in /dev/shm for a
// move across file systems), starts the server on a fresh data home, asks
// for the ingest as the page does and interrupts it with one of:
//   kill:   SIGKILL of the server after a random delay;
//   full:   a destination on a small tmpfs that fills up part-way (then the
//           kill all the same, if the ingest is still running);
//   unplug: the card's folder renamed away after a random delay (a card
//           pulled out), then the kill.
// After the server is gone it checks that
//   - every photo is whole in at least one place: on the card (where it was
//     or where the unplugged card went) or in the library;
//   - no file with a photo's name is partial: every file named like a photo,
//     on the card or in the library, holds exactly that photo's bytes;
//   - no temporary of ours is left on the card or in the library;
//   - the catalog passes `PRAGMA integrity_check` and every library_file row
//     has its image row.
// It prints one line per failed check and, at the end, "N runs, L photos
// lost" with the checks that failed, the time taken, the machine's load and
// the peak memory of the servers. The full destination needs a tmpfs of our
// own: the program unshares its mount namespace (root, or CAP_SYS_ADMIN)
// and otherwise says that it leaves that kind of run out.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <sqlite3.h>

#include "image_helpers/codec.hpp"
#include "utils/json.hpp"
#include "utils/temporaries.hpp"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string machine_load() {
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  char text[64];
  std::snprintf(text, sizeof text, "load %.1f on %u processors", load[0], std::thread::hardware_concurrency());
  return text;
}

struct Options {
  int runs = 1000;
  int photos = 48;
  int max_delay_ms = 60;
  fs::path work = "/tmp/korvel-interrupted";
  uint64_t seed = 0;
};

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Photos of a few tens to a few hundred KB, each of its own bytes.
std::vector<std::string> make_photos(int n) {
  std::vector<std::string> out;
  for (int k = 0; k < n; ++k) {
    image_helpers::RgbImage img;
    img.width = 400 + 40 * uint32_t(k % 9);
    img.height = 300 + 30 * uint32_t(k % 5);
    img.pixels.resize(size_t{img.width} * img.height * 3);
    uint32_t x = uint32_t(k) * 2654435761u + 7;
    for (size_t i = 0; i < img.pixels.size(); ++i) {
      x = x * 1103515245u + 12345u;
      img.pixels[i] = uint8_t(((i / 3) % img.width) * 255 / img.width / 2 + (x >> 26));
    }
    auto jpeg = image_helpers::encode_jpeg(img, 92);
    out.emplace_back(jpeg->begin(), jpeg->end());
  }
  return out;
}

std::string photo_name(int k) {
  char name[32];
  std::snprintf(name, sizeof name, "IMG_%04d.JPG", k);
  return name;
}

// The server of one run: stdout read for its address, stderr into a file.
struct Server {
  pid_t pid = -1;
  int port = 0;
  std::string token;
  long peak_kib = 0;

  bool start(const std::string& binary, const fs::path& home, const fs::path& log) {
    int out[2];
    if (::pipe(out) != 0) return false;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (kv.rfind("XDG_DATA_HOME=", 0) == 0 || kv.rfind("DISPLAY=", 0) == 0 || kv.rfind("WAYLAND_DISPLAY=", 0) == 0 ||
          kv.rfind("HF_", 0) == 0)
        continue;
      env.push_back(kv);
    }
    env.push_back("XDG_DATA_HOME=" + home.string());
    // No model hub: the indexing that follows an ingest fails at once.
    env.push_back("HF_ENDPOINT=http://127.0.0.1:9");
    env.push_back("HF_HUB_CACHE=" + (home / "no-model-cache").string());
    std::vector<std::string> argv = {binary, "--serve"};
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int rc = posix_spawn(&pid, binary.c_str(), &fa, nullptr, a.data(), e.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
      pid = -1;
      ::close(out[0]);
      return false;
    }
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    auto j = Json::parse(line, nullptr, false);
    if (!j.is_object()) return false;
    const std::string url = j.value("url", "");
    token = j.value("token", "");
    port = std::atoi(url.substr(url.rfind(':') + 1).c_str());
    return port > 0;
  }
  // SIGKILL (when still running) and the wait for its end.
  void kill() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    peak_kib = usage.ru_maxrss;
    pid = -1;
  }
  bool running() const {
    if (pid <= 0) return false;
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == 0;
  }
};

Json ingest_request(const std::string& kind, const fs::path& card, const fs::path& library,
                    const std::string& organize) {
  return {{"ingestSettings",
           {{"fileDisposition",
             {{"type", kind},
              {"organizeBy", {{"type", organize}}},
              {"destination", {{"path", library.string()}, {"subfolder", nullptr}}}}},
            {"selectedFolderPaths", {card.string()}},
            {"includeSubfolders", true},
            {"ingestSuspectedDuplicates", false},
            {"selectedImages", Json::array()},
            {"metadata", {{"tags", Json::array()}}},
            {"folderPath", card.string()}}}};
}

// A small tmpfs of our own at `at`; false when none can be mounted here.
bool mount_tmpfs(const fs::path& at, size_t bytes) {
  fs::create_directories(at);
  const std::string options = "size=" + std::to_string(bytes);
  return ::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

struct Tally {
  int runs = 0;
  int lost = 0;         // photos whole nowhere
  int partial = 0;      // files with a photo's name and other bytes
  int temporaries = 0;  // temporaries of ours left behind
  int catalogs = 0;     // catalogs failing their checks
  int server_failures = 0;
  std::map<std::string, int> by_kind;
  // Where the interruption came: before any photo reached the library,
  // after some, or once all of them were there.
  int before = 0, midway = 0, after = 0;
  long peak_kib = 0;
};

// Every regular file below `root`, with its name.
std::vector<fs::path> files_below(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::exists(root, ec)) return out;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) out.push_back(it->path());
  return out;
}

std::string catalog_check(const fs::path& db_path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return "cannot open the catalog";
  }
  std::string problem;
  auto one = [&](const char* sql) {
    sqlite3_stmt* st = nullptr;
    std::string value;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      value = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    else value = std::string("error: ") + sqlite3_errmsg(db);
    sqlite3_finalize(st);
    return value;
  };
  const std::string integrity = one("PRAGMA integrity_check");
  if (integrity != "ok") problem = "integrity_check: " + integrity;
  const std::string orphans = one(
      "select count(*) from library_file l left join image i on i.library_file_id = l.id where i.id is null");
  if (orphans != "0") problem += (problem.empty() ? "" : "; ") + std::string("library files without image: ") + orphans;
  sqlite3_close(db);
  return problem;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  o.seed = uint64_t(std::chrono::system_clock::now().time_since_epoch().count());
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--runs") o.runs = std::atoi(v.c_str());
    else if (k == "--photos") o.photos = std::atoi(v.c_str());
    else if (k == "--work") o.work = v;
    else if (k == "--max-delay-ms") o.max_delay_ms = std::atoi(v.c_str());
    else if (k == "--seed") o.seed = std::strtoull(v.c_str(), nullptr, 10);
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  const std::string binary = KORVEL_BINARY;
  ::signal(SIGPIPE, SIG_IGN);

  // A mount namespace of our own, so that the small destinations vanish
  // with this program.
  bool can_fill = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  const fs::path shm = fs::path("/dev/shm") / ("korvel-interrupted-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::remove_all(o.work, ec);
  fs::create_directories(o.work);
  fs::create_directories(shm);
  {
    struct stat a {
    }, b{};
    if (::stat(o.work.c_str(), &a) != 0 || ::stat(shm.c_str(), &b) != 0 || a.st_dev == b.st_dev) {
      std::fprintf(stderr, "/dev/shm is not another file system than %s\n", o.work.c_str());
      return 2;
    }
  }
  if (can_fill) {
    can_fill = mount_tmpfs(o.work / "probe", 1 << 20);
    if (can_fill) ::umount2((o.work / "probe").c_str(), MNT_DETACH);
  }

  const std::vector<std::string> photos = make_photos(o.photos);
  size_t card_bytes = 0;
  for (const auto& p : photos) card_bytes += p.size();
  std::printf("interrupted ingests: %d runs of %d photos (%.1f MB a card), seed %llu, %s\n", o.runs, o.photos,
              double(card_bytes) / 1e6, static_cast<unsigned long long>(o.seed), machine_load().c_str());
  if (!can_fill) std::printf("no tmpfs can be mounted here: the full-destination runs are left out\n");
  std::fflush(stdout);

  std::mt19937_64 rng(o.seed);
  Tally t;
  const auto started = Clock::now();
  const char* modes[] = {"copy", "move", "move-across"};
  const char* faults[] = {"kill", "full", "unplug"};
  for (int run = 0; run < o.runs; ++run) {
    const char* mode = modes[rng() % 3];
    const char* fault = faults[rng() % 3];
    if (std::string(fault) == "full" && (!can_fill || std::string(mode) == "move")) fault = "kill";
    const std::string organize = rng() % 2 ? "originalFolder" : "oneFolder";
    const bool across = std::string(mode) == "move-across";
    const fs::path run_dir = o.work / ("run" + std::to_string(run));
    const fs::path card = (across ? shm : run_dir) / "card";
    const fs::path library = run_dir / "library", home = run_dir / "home";
    const fs::path unplugged = (across ? shm : run_dir) / "card-pulled-out";
    fs::create_directories(home);
    // The card: photos in two folders, as a camera writes them.
    std::vector<fs::path> rel(photos.size());
    for (size_t k = 0; k < photos.size(); ++k) {
      rel[k] = fs::path("DCIM") / (k % 2 ? "100CANON" : "101CANON") / photo_name(int(k));
      write_bytes(card / rel[k], photos[k]);
    }
    bool mounted = false;
    if (std::string(fault) == "full") {
      // Room for a part of the card only.
      const size_t room = card_bytes * (20 + rng() % 60) / 100;
      mounted = mount_tmpfs(library, room);
    }

    Server server;
    const std::string label = std::string(mode) + "/" + fault + "/" + organize;
    const fs::path log = run_dir / "server.log";
    if (!server.start(binary, home, log)) {
      std::printf("run %d (%s): the server did not start\n", run, label.c_str());
      ++t.server_failures;
      server.kill();
      continue;
    }
    const std::string kind = std::string(mode) == "copy" ? "copy" : "move";
    const std::string body = ingest_request(kind, card, library, organize).dump();
    std::thread caller([&] {
      httplib::Client client("127.0.0.1", server.port);
      client.set_read_timeout(120, 0);
      (void)client.Post("/ipc/ingest_images", {{"Authorization", "Bearer " + server.token}}, body, "application/json");
    });
    // A random moment within the ingest's usual length (some tens of ms for
    // such a card) from its first file in the library; one run in ten is
    // cut from the request on, some often before the ingest starts.
    if (rng() % 10 != 0) {
      const auto give_up = Clock::now() + std::chrono::seconds(10);
      while (Clock::now() < give_up && server.running()) {
        std::error_code none;
        if (fs::exists(library, none) && fs::directory_iterator(library, none) != fs::directory_iterator()) break;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    }
    const auto delay = std::chrono::microseconds(rng() % (uint64_t(o.max_delay_ms) * 1000 + 1));
    std::this_thread::sleep_for(delay);
    if (std::string(fault) == "unplug") {
      fs::rename(card, unplugged, ec);
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 100000));
    }
    server.kill();
    caller.join();
    t.peak_kib = std::max(t.peak_kib, server.peak_kib);

    // The checks.
    const fs::path card_now = fs::exists(unplugged) ? unplugged : card;
    std::map<std::string, int> by_name;
    for (size_t k = 0; k < photos.size(); ++k) by_name[photo_name(int(k))] = int(k);
    std::vector<bool> whole(photos.size(), false), in_library(photos.size(), false);
    int lost = 0, partial = 0, temporaries = 0;
    for (const fs::path& root : {card_now, library}) {
      for (const auto& f : files_below(root)) {
        const std::string name = f.filename().string();
        if (utils::is_temporary_name(name)) {
          ++temporaries;
          std::printf("run %d (%s): temporary left: %s\n", run, label.c_str(), f.c_str());
          continue;
        }
        auto it = by_name.find(name);
        if (it == by_name.end()) continue;
        if (read_bytes(f) == photos[size_t(it->second)]) {
          whole[size_t(it->second)] = true;
          if (root == library) in_library[size_t(it->second)] = true;
        } else {
          ++partial;
          std::printf("run %d (%s): %s is not the photo %s (%ju of %zu bytes)\n", run, label.c_str(), f.c_str(),
                      name.c_str(), uintmax_t(fs::file_size(f, ec)), photos[size_t(it->second)].size());
        }
      }
    }
    for (size_t k = 0; k < photos.size(); ++k) {
      if (whole[k]) continue;
      ++lost;
      std::printf("run %d (%s): photo %s is whole nowhere\n", run, label.c_str(), photo_name(int(k)).c_str());
    }
    const std::string catalog = catalog_check(home / "in.dravel.korvel" / "korvel_database.db");
    if (!catalog.empty()) std::printf("run %d (%s): catalog: %s\n", run, label.c_str(), catalog.c_str());

    const auto placed = size_t(std::count(in_library.begin(), in_library.end(), true));
    (placed == 0 ? t.before : placed == photos.size() ? t.after : t.midway)++;
    t.runs++;
    t.by_kind[label]++;
    t.lost += lost;
    t.partial += partial;
    t.temporaries += temporaries;
    t.catalogs += !catalog.empty();
    const bool clean = lost == 0 && partial == 0 && temporaries == 0 && catalog.empty();
    if (mounted) ::umount2(library.c_str(), MNT_DETACH);
    if (clean) {
      fs::remove_all(run_dir, ec);
      fs::remove_all(card, ec);
      fs::remove_all(unplugged, ec);
    } else {
      std::printf("run %d: kept in %s (server log %s)\n", run, run_dir.c_str(), log.c_str());
    }
    if ((run + 1) % 50 == 0) {
      std::printf("... %d runs, %d photos lost, %.0f s\n", run + 1, t.lost,
                  std::chrono::duration<double>(Clock::now() - started).count());
      std::fflush(stdout);
    }
  }
  fs::remove_all(shm, ec);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::printf("\n%d runs, %d photos lost\n", t.runs, t.lost);
  std::printf(
      "partial files with a photo's name: %d; temporaries left: %d; catalogs failing their checks: %d; "
      "servers that did not start: %d\n",
      t.partial, t.temporaries, t.catalogs, t.server_failures);
  std::printf("interrupted before the first photo reached the library: %d, part-way: %d, after the last: %d\n",
              t.before, t.midway, t.after);
  std::printf("runs by mode/fault/organisation:\n");
  for (const auto& [label, n] : t.by_kind) std::printf("  %-34s %d\n", label.c_str(), n);
  std::printf("%.0f s (%.2f s a run), %s, servers' peak RSS %.1f MiB, this program's %.1f MiB\n", seconds,
              t.runs ? seconds / t.runs : 0.0, machine_load().c_str(), double(t.peak_kib) / 1024.0, [] {
                struct rusage u {};
                ::getrusage(RUSAGE_SELF, &u);
                return double(u.ru_maxrss) / 1024.0;
              }());
  return t.lost == 0 && t.partial == 0 && t.temporaries == 0 && t.catalogs == 0 ? 0 : 1;
}
