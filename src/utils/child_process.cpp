#include "utils/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace utils {

namespace {

// Milliseconds from now to `deadline`, at least 0 and at most a second, so
// that a wait wakes up now and then.
int poll_timeout(ChildProcess::Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ChildProcess::Clock::now()).count();
  return int(std::clamp<int64_t>(left, 0, 1000));
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The exit code in a wait status; none for a child ended by a signal.
std::optional<int> exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return std::nullopt;
}

// Waits for `pid` without a time limit; the wait status.
int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

Result<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv, const ChildOptions& options) {
  if (argv.empty() || argv[0].empty()) return os_error(ENOENT);
  ChildProcess child;
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
  if (options.input == ChildStream::Pipe && ::pipe2(in_pipe, O_CLOEXEC) != 0) return os_error(errno);
  if (options.output == ChildStream::Pipe && ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    const int err = errno;
    close_fd(in_pipe[0]);
    close_fd(in_pipe[1]);
    return os_error(err);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  auto route = [&](ChildStream stream, int target, int piped, int null_flags) {
    if (stream == ChildStream::Pipe) posix_spawn_file_actions_adddup2(&actions, piped, target);
    if (stream == ChildStream::Null) posix_spawn_file_actions_addopen(&actions, target, "/dev/null", null_flags, 0);
  };
  route(options.input, STDIN_FILENO, in_pipe[0], O_RDONLY);
  route(options.output, STDOUT_FILENO, out_pipe[1], O_WRONLY);
  route(options.errors, STDERR_FILENO, -1, O_WRONLY);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends belong to the child alone.
  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  if (rc != 0) {
    close_fd(in_pipe[1]);
    close_fd(out_pipe[0]);
    return os_error(rc);
  }
  child.pid_ = pid;
  child.in_fd_ = in_pipe[1];
  child.out_fd_ = out_pipe[0];
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    kill();
    close_fds();
    pid_ = std::exchange(other.pid_, -1);
    in_fd_ = std::exchange(other.in_fd_, -1);
    out_fd_ = std::exchange(other.out_fd_, -1);
    pending_ = std::move(other.pending_);
    scanned_ = std::exchange(other.scanned_, 0);
    output_ended_ = other.output_ended_;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  kill();
  close_fds();
}

void ChildProcess::close_fds() {
  close_fd(in_fd_);
  close_fd(out_fd_);
}

Status ChildProcess::write_input(std::string_view text) {
  if (in_fd_ < 0) return os_error(EBADF);
  // A closed pipe gives EPIPE here instead of a SIGPIPE for the process:
  // the signal is blocked on this thread while writing and a pending one
  // is taken off before unblocking.
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  int err = 0;
  while (!text.empty()) {
    const ssize_t n = ::write(in_fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    text.remove_prefix(size_t(n));
  }
  if (err == EPIPE && !sigismember(&old_set, SIGPIPE)) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  if (err != 0) return os_error(err);
  return ok_status();
}

void ChildProcess::close_input() { close_fd(in_fd_); }

ChildProcess::Read ChildProcess::read_line(std::string& line, Clock::time_point deadline) {
  line.clear();
  for (;;) {
    if (auto nl = pending_.find('\n', scanned_); nl != std::string::npos) {
      line.assign(pending_, 0, nl + 1);
      pending_.erase(0, nl + 1);
      scanned_ = 0;
      return Read::Line;
    }
    scanned_ = pending_.size();
    if (output_ended_ || out_fd_ < 0) {
      if (pending_.empty()) return Read::End;
      line.swap(pending_);
      pending_.clear();
      scanned_ = 0;
      return Read::Line;
    }
    if (Clock::now() >= deadline) return Read::TimedOut;
    pollfd pfd{out_fd_, POLLIN, 0};
    const int pr = ::poll(&pfd, 1, poll_timeout(deadline));
    if (pr < 0 && errno == EINTR) continue;
    if (pr < 0) {
      output_ended_ = true;
      continue;
    }
    if (pr == 0) continue;
    constexpr size_t kChunk = 1 << 16;
    const size_t had = pending_.size();
    pending_.resize(had + kChunk);
    const ssize_t n = ::read(out_fd_, pending_.data() + had, kChunk);
    const int err = errno;
    pending_.resize(had + size_t(std::max<ssize_t>(n, 0)));
    if (n < 0 && err == EINTR) continue;
    if (n <= 0) output_ended_ = true;  // the end of the output, or a read failure
  }
}

std::optional<int> ChildProcess::wait(std::optional<Clock::time_point> deadline) {
  if (pid_ <= 0) return std::nullopt;
  if (!deadline) {
    const int status = reap(pid_);
    pid_ = -1;
    return exit_code_of(status);
  }
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r > 0) {
      pid_ = -1;
      return exit_code_of(status);
    }
    if (r < 0 && errno != EINTR) {
      pid_ = -1;  // no longer a child of ours to wait for
      return std::nullopt;
    }
    const auto now = Clock::now();
    if (now >= *deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, *deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

void ChildProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  reap(pid_);
  pid_ = -1;
}

void ChildProcess::detach() {
  close_fds();
  if (pid_ <= 0) return;
  const pid_t pid = std::exchange(pid_, -1);
  try {
    std::thread([pid] { reap(pid); }).detach();
  } catch (const std::system_error&) {
    // No thread for the wait: the child stays a zombie until we end.
  }
}

Result<ProgramRun> run_program(const std::vector<std::string>& argv, const RunOptions& options) {
  ChildOptions streams;
  const ChildStream quiet = options.quiet ? ChildStream::Null : ChildStream::Inherit;
  streams.input = options.input ? ChildStream::Pipe : ChildStream::Inherit;
  streams.output = options.capture_output ? ChildStream::Pipe : quiet;
  streams.errors = quiet;
  auto child = ChildProcess::start(argv, streams);
  if (!child.ok()) return std::move(child).error();

  std::optional<ChildProcess::Clock::time_point> deadline;
  if (options.timeout) deadline = ChildProcess::Clock::now() + *options.timeout;
  const auto read_until = deadline.value_or(ChildProcess::Clock::time_point::max());
  ProgramRun run;
  if (options.input) {
    // A program that stops reading early is no failure of ours.
    (void)child->write_input(*options.input);
    child->close_input();
  }
  if (options.capture_output) {
    std::string line;
    for (;;) {
      const auto read = child->read_line(line, read_until);
      if (read == ChildProcess::Read::Line) run.output += line;
      if (read == ChildProcess::Read::End) break;
      if (read == ChildProcess::Read::TimedOut) {
        run.timed_out = true;
        break;
      }
    }
  }
  if (!run.timed_out) {
    run.exit_code = child->wait(deadline);
    run.timed_out = child->running();
  }
  if (run.timed_out) {
    run.exit_code.reset();
    child->kill();
  }
  return run;
}

Status start_program(const std::vector<std::string>& argv) {
  auto child = ChildProcess::start(argv);
  if (!child.ok()) return std::move(child).error();
  child->detach();
  return ok_status();
}

std::optional<std::string> find_program(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) == 0) return name;
    return std::nullopt;
  }
  const char* env_path = std::getenv("PATH");
  const std::string paths = env_path ? env_path : "/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    const size_t end = paths.find(':', start);
    const std::string dir = paths.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty()) {
      std::string candidate = dir + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (end == std::string::npos) return std::nullopt;
    start = end + 1;
  }
}

}  // namespace utils
