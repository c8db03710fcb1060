// Start-up: `korvel --serve` until it prints its address, on a catalog that
// already exists, beside the sqlite3 shell opening that catalog and counting
// its images. Each side is started as a user starts it, once per run. The
// time until a first command (get_tags) is answered through the transport
// is shown beside it: the commands are loaded after the first line.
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

#include "support/loopback_client.hpp"
#include "utils/json.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const char* binary = KORVEL_BINARY;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double peak_of(pid_t pid) {
  std::ifstream st("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(st, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

struct KorvelRun {
  double line_ms = -1;     // to the first line
  double command_ms = -1;  // to the first command's answer
};

// Starts korvel, waits for its first line, then for the answer to a first
// command, reads its peak memory at both points and kills it.
KorvelRun korvel_once(const std::string& home, double& line_peak, double& command_peak) {
  KorvelRun run;
  int out[2];
  if (pipe(out) != 0) return run;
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
  std::string line;
  bool got = false;
  while (read(out[0], &c, 1) == 1) {
    if (c == '\n') {
      got = true;
      break;
    }
    line += c;
  }
  if (got) {
    run.line_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    line_peak = std::max(line_peak, peak_of(pid));
    Json first = Json::parse(line, nullptr, false);
    if (first.is_object() && first.contains("url") && first.contains("token")) {
      std::string url = first["url"].get<std::string>();
      int port = std::atoi(url.c_str() + url.rfind(':') + 1);
      bench::LoopbackClient client(port, first["token"].get<std::string>());
      std::string answer = client.call("get_tags", "{}");
      if (answer.rfind("{\"ok\"", 0) == 0) {
        run.command_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        command_peak = std::max(command_peak, peak_of(pid));
      }
    }
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(out[0]);
  return run;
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
  double line_peak = 0, command_peak = 0, ref_peak = 0;
  // The first start creates and migrates the catalog; it is not counted.
  if (korvel_once(home.string(), line_peak, command_peak).command_ms < 0) {
    std::fprintf(stderr, "korvel did not start\n");
    return 1;
  }
  fs::path db = home / "in.dravel.korvel" / "korvel_database.db";
  std::vector<double> lines, commands, ref;
  bool failed = false;
  for (int i = 0; i < runs; ++i) {
    KorvelRun run = korvel_once(home.string(), line_peak, command_peak);
    failed |= run.line_ms < 0 || run.command_ms < 0;
    lines.push_back(run.line_ms);
    commands.push_back(run.command_ms);
    ref.push_back(sqlite_once(db, ref_peak));
  }
  fs::remove_all(home);
  if (failed || *std::min_element(ref.begin(), ref.end()) < 0) {
    std::fprintf(stderr, "a run failed\n");
    return 1;
  }
  double l = median(lines), k = median(commands), r = median(ref);
  std::printf("start-up, median of %d runs\n", runs);
  std::printf("  korvel --serve, first line        %8.1f ms   peak RSS %6.1f MiB\n", l, line_peak);
  std::printf("  sqlite3 shell (ref)               %8.1f ms   peak RSS %6.1f MiB\n", r, ref_peak);
  std::printf("  ratio                             %8.2f x\n", l / r);
  std::printf("  korvel, first command answered    %8.1f ms   peak RSS %6.1f MiB   (%.2f x the ref)\n", k, command_peak,
              k / r);
  return 0;
}
