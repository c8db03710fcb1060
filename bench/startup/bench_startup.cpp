// Start-up: `korvel --serve` until it prints its address, on a catalog that
// already exists, beside the sqlite3 shell opening that catalog and counting
// its images. Each side is started as a user starts it, once per run.
//   bench_startup [runs [korvel binary]]
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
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


namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const char* binary = KORVEL_BINARY;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Starts korvel, waits for its first line, reads its peak memory and kills
// it; milliseconds to the first line (negative on failure).
double korvel_once(const std::string& home, double& peak_mib) {
  int out[2];
  if (pipe(out) != 0) return -1;
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(out[0]);
    setenv("XDG_DATA_HOME", home.c_str(), 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    execl(binary, binary, "--serve", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  char c;
  bool got = false;
  while (read(out[0], &c, 1) == 1)
    if (c == '\n') {
      got = true;
      break;
    }
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::ifstream st("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(st, line);)
    if (line.rfind("VmHWM:", 0) == 0) peak_mib = std::max(peak_mib, std::stod(line.substr(6)) / 1024.0);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(out[0]);
  return got ? ms : -1;
}

double sqlite_once(const fs::path& db, double& peak_mib) {
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execlp("sqlite3", "sqlite3", db.c_str(), "SELECT count(*) FROM image;", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage use{};
  wait4(pid, &status, 0, &use);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  peak_mib = std::max(peak_mib, use.ru_maxrss / 1024.0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 15;
  if (argc > 2) binary = argv[2];
  fs::path home = fs::temp_directory_path() / ("korvel-bench-startup-" + std::to_string(getpid()));
  fs::create_directories(home);
  double peak = 0, ref_peak = 0;
  // The first start creates and migrates the catalog; it is not counted.
  if (korvel_once(home.string(), peak) < 0) {
    std::fprintf(stderr, "korvel did not start\n");
    return 1;
  }
  fs::path db = home / "in.dravel.korvel" / "korvel_database.db";
  std::vector<double> ours, ref;
  for (int i = 0; i < runs; ++i) {
    ours.push_back(korvel_once(home.string(), peak));
    ref.push_back(sqlite_once(db, ref_peak));
  }
  fs::remove_all(home);
  if (*std::min_element(ours.begin(), ours.end()) < 0 || *std::min_element(ref.begin(), ref.end()) < 0) {
    std::fprintf(stderr, "a run failed\n");
    return 1;
  }
  double o = median(ours), r = median(ref);
  std::printf("start-up to the first line, median of %d runs\n", runs);
  std::printf("  korvel --serve        %8.1f ms   peak RSS %6.1f MiB\n", o, peak);
  std::printf("  sqlite3 shell (ref)   %8.1f ms   peak RSS %6.1f MiB\n", r, ref_peak);
  std::printf("  ratio                 %8.2f x\n", o / r);
  return 0;
}
