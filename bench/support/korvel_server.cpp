/*
 * Runs programs as child processes for the benchmarks and reads their peak memory. The server
 * object spawns the binary, takes port and token from the JSON on its first output line, posts
 * commands through one kept HTTP client and stops the process when destroyed. Memory is read from
 * /proc while a child lives, or through getrusage once it has been waited for.
 */
#include "korvel_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "utils/json.hpp"

extern char** environ;

namespace bench {

namespace {

// The pointers lead into the caller's strings, so argv must outlive the result and stay unchanged;
// the closing null marks the end of the list.
std::vector<char*> c_args(std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (auto& a : argv) out.push_back(a.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

KorvelServer::KorvelServer(const std::string& binary, const std::string& xdg_data_home) {
  int out[2];
  if (pipe(out) != 0) return;
  std::vector<std::string> env_text;
  // Inherited values are dropped first, so the child sees one XDG_DATA_HOME, the given one, and no
  // display.
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (kv.rfind("XDG_DATA_HOME=", 0) == 0 || kv.rfind("DISPLAY=", 0) == 0 || kv.rfind("WAYLAND_DISPLAY=", 0) == 0)
      continue;
    env_text.push_back(kv);
  }
  env_text.push_back("XDG_DATA_HOME=" + xdg_data_home);
  std::vector<std::string> argv = {binary, "--serve"};
  auto args = c_args(argv);
  auto envp = c_args(env_text);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  if (posix_spawn(&pid_, binary.c_str(), &fa, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  // While the parent held this end, the read below could not see end of file if the child exited
  // without a full line.
  close(out[1]);
  std::string line;
  char c;
  while (pid_ > 0 && read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out[0]);
  // With exceptions off, empty or broken text gives a non-object, so a failed spawn also ends
  // here, before a client is made.
  auto j = Json::parse(line, nullptr, false);
  if (!j.is_object()) {
    std::fprintf(stderr, "korvel --serve said: %s\n", line.c_str());
    return;
  }
  std::string url = j.value("url", "");
  token_ = j.value("token", "");
  port_ = std::atoi(url.substr(url.rfind(':') + 1).c_str());
  client_ = new httplib::Client("127.0.0.1", port_);
  client_->set_keep_alive(true);
  client_->set_read_timeout(300, 0);
}

KorvelServer::~KorvelServer() {
  delete client_;
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int st;
    waitpid(pid_, &st, 0);
  }
}

std::string KorvelServer::call(const std::string& command, const std::string& json_args) {
  if (!client_) return {};
  httplib::Headers h = {{"Authorization", "Bearer " + token_}};
  auto res = client_->Post(("/ipc/" + command).c_str(), h, json_args, "application/json");
  if (!res || res->status != 200) return {};
  return std::move(res->body);
}

double KorvelServer::peak_rss_mib() const { return bench::peak_rss_mib(pid_); }

double peak_rss_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmHWM:") {
      double kib = 0;
      in >> kib;
      return kib / 1024.0;
    }
  }
  return 0;
}

int run_with_input(const std::vector<std::string>& argv_in, const std::string& input) {
  auto argv = argv_in;
  int in[2];
  if (pipe(in) != 0) return -1;
  int devnull = open("/dev/null", O_WRONLY);
  auto args = c_args(argv);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, devnull, 1);
  // A child holding the write end of its own stdin would never see the input end.
  posix_spawn_file_actions_addclose(&fa, in[1]);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(devnull);
  if (rc != 0) {
    close(in[1]);
    return -1;
  }
  size_t done = 0;
  // A pipe may take less than asked, so writing resumes at the first unsent byte.
  while (done < input.size()) {
    ssize_t n = write(in[1], input.data() + done, input.size() - done);
    if (n <= 0) break;
    done += size_t(n);
  }
  // Must come before waitpid: a child that reads to the end of its input exits only after this
  // close.
  close(in[1]);
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Counts children already waited for, and gives the largest one's peak, not their sum.
double children_peak_rss_mib() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  return double(ru.ru_maxrss) / 1024.0;
}

}  // namespace bench
