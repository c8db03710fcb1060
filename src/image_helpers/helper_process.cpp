// The helper line protocol: a program started with arguments whose
// standard output is read line by line until a line decides.
#include "image_helpers/helper_process.hpp"

#include "utils/utf8.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/log.hpp"

extern char** environ;

namespace image_helpers {
namespace {

constexpr const char* kLog = "Korvel::image_helpers";

// Length of the valid UTF-8 sequence at s[i], or 0.
struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace


std::optional<std::string> decide_line(const std::string& line, bool& decided) {
  decided = false;
  if (line.size() >= 5 && line.compare(0, 5, "Error") == 0) {
    decided = true;
    logging::info(kLog, "Error generating thumbnail with python script " + utils::debug_quoted(line));
    return std::nullopt;
  }
  if (line.size() >= 2 && line.compare(0, 2, "b'") == 0) {
    decided = true;
    logging::info(kLog, "Got image base64 from python script");
    // Drop the closing quote and the newline, whatever the last two bytes are.
    if (line.size() < 4) return std::nullopt;
    std::string payload = line.substr(2, line.size() - 4);
    if (payload.empty()) return std::nullopt;
    return payload;
  }
  return std::nullopt;
}

HelperRun run_helper(const std::filesystem::path& program, const std::vector<std::string>& args,
                     std::chrono::milliseconds time_limit) {
  HelperRun run;
  int in_pipe[2], out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0) {
    run.failure = utils::Error::text("Failed to start auto tag command");
    return run;
  }
  Fd in_read{in_pipe[0]}, in_write{in_pipe[1]};
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    run.failure = utils::Error::text("Problem getting stdout");
    return run;
  }
  Fd out_read{out_pipe[0]}, out_write{out_pipe[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_read.fd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_write.fd, STDOUT_FILENO);
  const std::string prog = program.string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(prog.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, prog.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    logging::warn(kLog, "Could not start " + prog + ": " + std::strerror(rc));
    run.failure = utils::Error::text("Failed to start auto tag command");
    return run;
  }
  in_read.reset();
  out_write.reset();

  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  std::string line;
  char buf[8192];
  size_t buf_len = 0, buf_pos = 0;
  bool decided = false, ended = false;
  while (!decided && !ended) {
    if (buf_pos == buf_len) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        logging::warn(kLog, "The helper " + prog + " gave no answer in time and was stopped");
        break;
      }
      pollfd pfd{out_read.fd, POLLIN, 0};
      const int pr = ::poll(&pfd, 1, int(std::min<int64_t>(left.count(), 1000)));
      if (pr < 0 && errno == EINTR) continue;
      if (pr < 0) break;
      if (pr == 0) continue;
      const ssize_t n = ::read(out_read.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ended = true;  // end of output or a read failure: no payload
      } else {
        buf_len = size_t(n);
        buf_pos = 0;
      }
    }
    // Take bytes up to and including a newline.
    bool complete = false;
    while (buf_pos < buf_len) {
      const char c = buf[buf_pos++];
      line += c;
      if (c == '\n') {
        complete = true;
        break;
      }
    }
    if (complete || (ended && !line.empty())) {
      if (utils::is_valid_utf8(line)) {
        auto payload = decide_line(line, decided);
        if (decided) run.payload = std::move(payload);
      }
      line.clear();
    }
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return run;
}

}  // namespace image_helpers
