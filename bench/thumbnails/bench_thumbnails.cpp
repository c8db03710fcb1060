// bench_thumbnails [jpegs] [pngs] [korvel binary] [rounds]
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
//   its 50th and 99th percentile. Its reference is the least a server can
//   do for the same answer: one thread of this process on a loopback socket
//   of its own that reads each request, looks the newest row of the path up
//   in the same catalog file with one prepared statement, checks the file's
//   modification time as we do, and writes the same reply text straight
//   from SQLite's buffer. Its rounds alternate with ours, so that both meet
//   the same load.
// Ours and the reference take turns, `rounds` times (3 by default), each of
// ours on a fresh catalog, so that both meet the same load on a busy
// machine; the median round of each is compared, and the cache hit is
// timed after the last round of ours.
// Prints thumbnails per second for both, their ratio, the CPU time each
// image took, and peak RSS (the
// server's, and the largest vipsthumbnail process's, sampled from /proc).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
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

// The reference for a cache hit: a loopback HTTP/1.1 server on one thread
// that answers get_thumbnail from the catalog file with a prepared
// statement, on one kept-alive connection.
class ReferenceHitServer {
 public:
  explicit ReferenceHitServer(const fs::path& catalog) {
    if (sqlite3_open_v2(catalog.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
      return;
    const char* sql = "SELECT imagedata, created_at FROM thumbnail WHERE path=? ORDER BY id DESC LIMIT 1";
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt_, nullptr) != SQLITE_OK) return;
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listen_fd_, 4) != 0) return;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ReferenceHitServer() {
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    sqlite3_finalize(stmt_);
    sqlite3_close(db_);
  }
  int port() const { return port_; }

 private:
  void serve() {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    std::string in;
    char buf[65536];
    for (;;) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return (void)::close(fd);
        in.append(buf, size_t(n));
      }
      const size_t cl = in.find("Content-Length: ");
      const size_t length = cl < end ? size_t(std::atol(in.c_str() + cl + 16)) : 0;
      while (in.size() < end + 4 + length) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return (void)::close(fd);
        in.append(buf, size_t(n));
      }
      const Json args = Json::parse(in.substr(end + 4, length), nullptr, false);
      in.erase(0, end + 4 + length);
      const std::string path = args.is_object() ? args.value("imagePath", "") : "";
      answer(fd, path);
    }
  }

  void answer(int fd, const std::string& path) {
    sqlite3_reset(stmt_);
    sqlite3_bind_text(stmt_, 1, path.data(), int(path.size()), SQLITE_TRANSIENT);
    const char* text = "";
    size_t size = 0;
    std::string prefix = "{\"err\":\"miss\"}";
    if (sqlite3_step(stmt_) == SQLITE_ROW) {
      text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, 0));
      size = size_t(sqlite3_column_bytes(stmt_, 0));
      const char* created = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, 1));
      std::tm tm{};
      struct stat st;
      if (created && strptime(created, "%Y-%m-%d %H:%M:%S", &tm) &&
          (::stat(path.c_str(), &st) != 0 || int64_t(timegm(&tm)) > int64_t(st.st_mtim.tv_sec)))
        prefix = "{\"ok\":\"";
    }
    const bool hit = prefix[2] == 'o';
    const std::string suffix = hit ? "\"}" : "";
    if (!hit) size = 0;
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(prefix.size() + size + suffix.size()) + "\r\n\r\n" + prefix;
    iovec iov[3] = {{const_cast<char*>(head.data()), head.size()},
                    {const_cast<char*>(text), size},
                    {const_cast<char*>(suffix.data()), suffix.size()}};
    size_t left = head.size() + size + suffix.size();
    int first = 0;
    while (left > 0) {
      const ssize_t w = ::writev(fd, iov + first, 3 - first);
      if (w <= 0) return;
      left -= size_t(w);
      for (size_t done = size_t(w); done > 0 && first < 3;) {
        const size_t step = std::min(done, iov[first].iov_len);
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + step;
        iov[first].iov_len -= step;
        done -= step;
        if (iov[first].iov_len == 0) ++first;
      }
    }
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The 1-minute load average of the machine.
double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

// The run of median speed (the upper one of an even count).
template <class Run>
const Run& median_of(const std::vector<Run>& runs) {
  std::vector<const Run*> sorted;
  for (const auto& r : runs) sorted.push_back(&r);
  std::sort(sorted.begin(), sorted.end(), [](const Run* a, const Run* b) { return a->per_second < b->per_second; });
  return *sorted[sorted.size() / 2];
}

struct Percentiles {
  double p50 = 0, p99 = 0, max = 0;
};

Percentiles percentiles(std::vector<double> ms) {
  if (ms.empty()) return {};
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], ms.back()};
}

struct OurRun {
  double per_second = 0;
  int failed = 0;
  Percentiles hit, reference_hit;
  int reference_failed = 0;
  double rss_mib = 0;
  double cpu_per_image_ms = 0;
};

OurRun run_ours(const std::string& binary, const std::vector<fs::path>& files, bool hits) {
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
    r.rss_mib = server.peak_rss_mib();
    if (hits) {
      // Cache hits, one at a time: rounds over every file, at least 2000
      // answers in all, so that the 99th percentile stands on 20 of them;
      // each round of ours followed by one of the reference.
      bench::LoopbackClient c(server.port(), server.token());
      ReferenceHitServer reference(home / "in.dravel.korvel" / "korvel_database.db");
      bench::LoopbackClient rc(reference.port(), "none");
      std::vector<double> ms, reference_ms;
      const size_t rounds = std::max<size_t>(3, (2000 + args.size() - 1) / args.size());
      for (size_t round = 0; round < rounds; ++round) {
        for (const auto& a : args) {
          const auto t = Clock::now();
          const std::string_view reply = c.call_view("get_thumbnail", a);
          ms.push_back(1000 * seconds(Clock::now() - t));
          if (reply.compare(0, png_reply.size(), png_reply) != 0) ++r.failed;
        }
        if (reference.port() == 0) continue;
        for (const auto& a : args) {
          const auto t = Clock::now();
          const std::string_view reply = rc.call_view("get_thumbnail", a);
          reference_ms.push_back(1000 * seconds(Clock::now() - t));
          if (reply.compare(0, png_reply.size(), png_reply) != 0) ++r.reference_failed;
        }
      }
      r.hit = percentiles(std::move(ms));
      r.reference_hit = percentiles(std::move(reference_ms));
      r.rss_mib = server.peak_rss_mib();
    }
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
  const int rounds = std::max(1, argc > 4 ? std::atoi(argv[4]) : 3);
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
  std::printf("machine load at the start (1-minute average): %.1f on %u logical processors\n", load_average(),
              std::thread::hardware_concurrency());
  int status = 0;
  for (auto& f : folders) {
    if (f.files.empty()) continue;
    warm(f.files);
    std::printf("%zu files of %s, %d rounds each\n", f.files.size(), f.what, rounds);
    std::vector<OurRun> our_runs;
    std::vector<VipsRun> vips_runs;
    for (int round = 0; round < rounds; ++round) {
      our_runs.push_back(run_ours(binary, f.files, round + 1 == rounds));
      if (our_runs.back().failed) status = 1;
      std::printf("  round %d: ours %7.2f thumbnails/s", round + 1, our_runs.back().per_second);
      if (have_vips) {
        vips_runs.push_back(run_vips(f.files, workers, cache / "vips-out"));
        std::printf("  vipsthumbnail %7.2f thumbnails/s  ratio %.2fx", vips_runs.back().per_second,
                    our_runs.back().per_second / vips_runs.back().per_second);
      }
      std::printf("  (load %.1f)\n", load_average());
      std::fflush(stdout);
    }
    const OurRun& ours = median_of(our_runs);
    bool ours_failed = false;
    for (const auto& r : our_runs) ours_failed = ours_failed || r.failed;
    std::printf("  %-40s %7.2f thumbnails/s  CPU %5.0f ms each  peak RSS %6.1f MiB%s\n",
                "korvel --serve get_thumbnail, all at once:", ours.per_second, ours.cpu_per_image_ms, ours.rss_mib,
                ours_failed ? "  (FAILED answers)" : "");
    if (have_vips) {
      const VipsRun& vips = median_of(vips_runs);
      bool vips_ok = true;
      for (const auto& r : vips_runs) vips_ok = vips_ok && r.ok;
      std::printf("  %-40s %7.2f thumbnails/s  CPU %5.0f ms each  peak RSS %6.1f MiB per process%s\n",
                  "vipsthumbnail -s 500, N processes:", vips.per_second, vips.cpu_per_image_ms, vips.rss_mib,
                  vips_ok ? "" : "  (FAILED)");
      std::printf("  ratio of the medians (ours / reference): %.2fx  (goal >= 1.5x on the JPEG folder)\n",
                  ours.per_second / vips.per_second);
    } else {
      std::printf("  vipsthumbnail not found (Debian package libvips-tools): no reference\n");
    }
    const OurRun& last = our_runs.back();
    std::printf(
        "  cache hit through the transport:          p50 %.3f ms  p99 %.3f ms  slowest %.3f ms  (goal p99 < 2 ms)\n",
        last.hit.p50, last.hit.p99, last.hit.max);
    std::printf("  reference: one-thread server, one statement: p50 %.3f ms  p99 %.3f ms  slowest %.3f ms%s\n",
                last.reference_hit.p50, last.reference_hit.p99, last.reference_hit.max,
                last.reference_failed ? "  (FAILED answers)" : "");
    if (last.reference_hit.p99 > 0)
      std::printf("  ratio (ours / reference): p50 %.2fx  p99 %.2fx\n", last.hit.p50 / last.reference_hit.p50,
                  last.hit.p99 / last.reference_hit.p99);
  }
  std::printf("machine load at the end (1-minute average): %.1f on %u logical processors\n", load_average(),
              std::thread::hardware_concurrency());
  return status;
}
