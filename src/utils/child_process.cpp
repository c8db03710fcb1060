#include "utils/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

// The process groups of running children that end with this process; 0
// marks a free slot. Read from signal handlers, so lock-free.
constexpr int kGroupSlots = 64;
std::atomic<pid_t> g_groups[kGroupSlots];
static_assert(std::atomic<pid_t>::is_always_lock_free);

int hold_group(pid_t pid) {
  for (int i = 0; i < kGroupSlots; ++i) {
    pid_t free = 0;
    if (g_groups[i].compare_exchange_strong(free, pid)) return i;
  }
  return -1;
}

// How the child's standard streams are made, for either way of starting it.
struct Streams {
  ChildStream stream[3];
  int piped[3];  // the child's end of a pipe, or -1
};

// The steps after fork: only calls that are safe between fork and exec.
// Each writes the errno of a failed step into `report` and ends.
[[noreturn]] void fail_child(int report, int err) {
  [[maybe_unused]] auto n = ::write(report, &err, sizeof err);
  ::_exit(127);
}

// Every signal at its default, and the mask `mask`.
void reset_signals(const sigset_t& mask, int report) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);  // SIGKILL and SIGSTOP refuse: no matter
  if (::sigprocmask(SIG_SETMASK, &mask, nullptr) != 0) fail_child(report, errno);
}

void set_streams(const Streams& s, int report) {
  static const int null_flags[3] = {O_RDONLY, O_WRONLY, O_WRONLY};
  for (int fd = 0; fd < 3; ++fd) {
    switch (s.stream[fd]) {
      case ChildStream::Inherit: break;
      case ChildStream::Pipe:
        if (::dup2(s.piped[fd], fd) < 0) fail_child(report, errno);
        break;
      case ChildStream::Output:
        if (::dup2(STDOUT_FILENO, fd) < 0) fail_child(report, errno);
        break;
      case ChildStream::Null: {
        const int null = ::open("/dev/null", null_flags[fd] | O_CLOEXEC);
        if (null < 0 || ::dup2(null, fd) < 0) fail_child(report, errno);
        ::close(null);
        break;
      }
    }
  }
}

// Ends this process as a child ended by `sig` ended.
[[noreturn]] void end_as_signalled(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(sig, &dfl, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::kill(::getpid(), sig);
  ::_exit(128 + sig);
}

// A child that leads a group of its own and ends with us stays as the
// group's keeper: the program runs as its child, and the keeper ends as the
// program ends. The kernel tells the keeper when the thread that started it
// ends (with the whole process too, a SIGKILL included), and the keeper
// then kills its group: whatever the program started goes with it, where a
// kill of the program alone would leave its children running. The keeper
// holds none of our descriptors, nor the program's streams once it runs.
[[noreturn]] void keep_group(const char* path, char* const* argv, const Streams& s, pid_t parent, int report) {
  if (::setpgid(0, 0) != 0) fail_child(report, errno);
  sigset_t all;
  sigfillset(&all);
  reset_signals(all, report);  // the keeper takes its signals with sigwaitinfo alone
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail_child(report, errno);
  // The parent may have ended before the signal was asked for.
  if (::getppid() != parent) ::_exit(127);
  set_streams(s, report);
  if (report > 3) ::close_range(3, static_cast<unsigned>(report - 1), 0);
  ::close_range(static_cast<unsigned>(report + 1), ~0U, 0);
  const pid_t keeper = ::getpid();
  const pid_t program = ::fork();
  if (program < 0) fail_child(report, errno);
  if (program == 0) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_child(report, errno);
    if (::getppid() != keeper) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) fail_child(report, errno);
    ::execve(path, argv, environ);
    fail_child(report, errno);
  }
  ::close(report);
  for (int fd = 0; fd < 3; ++fd) ::close(fd);
  sigset_t wake;
  sigemptyset(&wake);
  for (int sig : {SIGCHLD, SIGTERM, SIGHUP, SIGINT, SIGQUIT}) sigaddset(&wake, sig);
  for (;;) {
    const int sig = ::sigwaitinfo(&wake, nullptr);
    if (sig < 0) continue;
    if (sig == SIGCHLD) {
      int status = 0;
      if (::waitpid(program, &status, WNOHANG) != program) continue;
      // Whoever reaps the keeper kills the rest of the group.
      if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
      end_as_signalled(WTERMSIG(status));
    }
    ::kill(0, SIGKILL);  // the whole group, the keeper last
    ::_exit(128 + SIGKILL);
  }
}

[[noreturn]] void exec_child(const char* path, char* const* argv, const Streams& s, pid_t parent, int report) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_child(report, errno);
  // The parent may have ended before the signal was asked for.
  if (::getppid() != parent) ::_exit(127);
  sigset_t none;
  sigemptyset(&none);
  reset_signals(none, report);
  set_streams(s, report);
  ::execve(path, argv, environ);
  fail_child(report, errno);
}

// Starts the child with fork and exec: the way that can ask the kernel to
// end it with its parent. The child's pid, or the errno of the step that
// failed.
Result<pid_t> fork_child(const std::string& path, char* const* argv, const Streams& s, bool own_group) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return os_error(errno);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    if (own_group) keep_group(path.c_str(), argv, s, parent, report[1]);
    exec_child(path.c_str(), argv, s, parent, report[1]);
  }
  const int fork_err = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return os_error(fork_err);
  }
  // Set here too, so that the group is there before start() returns.
  if (own_group) ::setpgid(pid, pid);
  int err = 0;
  ssize_t n;
  while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    reap(pid);
    return os_error(err);
  }
  return pid;
}

// Starts the child with posix_spawn; every setup step is checked.
Result<pid_t> spawn_child(char* const* argv, const Streams& s, bool own_group) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  int rc = posix_spawn_file_actions_init(&actions);
  if (rc != 0) return os_error(rc);
  rc = posix_spawnattr_init(&attr);
  if (rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return os_error(rc);
  }
  static const int null_flags[3] = {O_RDONLY, O_WRONLY, O_WRONLY};
  for (int fd = 0; fd < 3 && rc == 0; ++fd) {
    if (s.stream[fd] == ChildStream::Pipe) rc = posix_spawn_file_actions_adddup2(&actions, s.piped[fd], fd);
    if (s.stream[fd] == ChildStream::Output) rc = posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, fd);
    if (s.stream[fd] == ChildStream::Null)
      rc = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", null_flags[fd], 0);
  }
  if (rc == 0 && own_group) {
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    rc = posix_spawnattr_setsigmask(&attr, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
    if (rc == 0) rc = posix_spawnattr_setpgroup(&attr, 0);
    if (rc == 0)
      rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  pid_t pid = -1;
  if (rc == 0) rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return os_error(rc);
  return pid;
}

}  // namespace

void kill_child_groups() {
  for (auto& g : g_groups)
    if (const pid_t pid = g.load(); pid > 0) ::kill(-pid, SIGKILL);
}

Result<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv, const ChildOptions& options) {
  if (argv.empty() || argv[0].empty()) return os_error(ENOENT);
  if (options.input == ChildStream::Output || options.output == ChildStream::Output) return os_error(EINVAL);
  // Found before fork: the steps after it look nothing up.
  std::string path = argv[0];
  if (options.ends_with_us) {
    auto found = find_program(argv[0]);
    if (!found) return os_error(ENOENT);
    path = *found;
  }
  ChildProcess child;
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
  if (options.input == ChildStream::Pipe && ::pipe2(in_pipe, O_CLOEXEC) != 0) return os_error(errno);
  if (options.output == ChildStream::Pipe && ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    const int err = errno;
    close_fd(in_pipe[0]);
    close_fd(in_pipe[1]);
    return os_error(err);
  }
  const Streams streams{{options.input, options.output, options.errors}, {in_pipe[0], out_pipe[1], -1}};

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto pid = options.ends_with_us ? fork_child(path, args.data(), streams, options.own_group)
                                  : spawn_child(args.data(), streams, options.own_group);
  // The child's ends belong to the child alone.
  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  if (!pid.ok()) {
    close_fd(in_pipe[1]);
    close_fd(out_pipe[0]);
    return std::move(pid).error();
  }
  child.pid_ = *pid;
  child.own_group_ = options.own_group;
  if (options.own_group && options.ends_with_us) child.slot_ = hold_group(*pid);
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
    own_group_ = std::exchange(other.own_group_, false);
    slot_ = std::exchange(other.slot_, -1);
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

ChildProcess::Read ChildProcess::read(std::string& into, size_t max, Clock::time_point deadline) {
  if (!pending_.empty()) {
    const size_t n = std::min(max, pending_.size());
    into.append(pending_, 0, n);
    pending_.erase(0, n);
    scanned_ = 0;
    return Read::Line;
  }
  for (;;) {
    if (output_ended_ || out_fd_ < 0) return Read::End;
    pollfd pfd{out_fd_, POLLIN, 0};
    const int pr = ::poll(&pfd, 1, poll_timeout(deadline));
    if (pr < 0 && errno == EINTR) continue;
    if (pr < 0) {
      output_ended_ = true;
      continue;
    }
    if (pr == 0) {
      if (Clock::now() >= deadline) return Read::TimedOut;
      continue;
    }
    const size_t had = into.size();
    into.resize(had + std::min<size_t>(max, 1 << 16));
    const ssize_t n = ::read(out_fd_, into.data() + had, into.size() - had);
    const int err = errno;
    into.resize(had + size_t(std::max<ssize_t>(n, 0)));
    if (n > 0) return Read::Line;
    if (n < 0 && err == EINTR) continue;
    output_ended_ = true;  // the end of the output, or a read failure
  }
}

void ChildProcess::reaped() {
  if (slot_ >= 0) g_groups[slot_].store(0);
  slot_ = -1;
  pid_ = -1;
}

std::optional<int> ChildProcess::reap_if_ended() {
  if (!own_group_) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r > 0) {
      reaped();
      return status;
    }
    if (r < 0 && errno != EINTR) {
      reaped();  // no longer a child of ours to wait for
      return W_EXITCODE(0, SIGKILL);
    }
    return std::nullopt;
  }
  // Seen ended but not reaped: its id, and so its group's, stays taken
  // until the rest of the group is killed.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno == EINTR) return std::nullopt;
    reaped();
    return W_EXITCODE(0, SIGKILL);
  }
  if (info.si_pid != pid_) return std::nullopt;
  ::kill(-pid_, SIGKILL);
  const int status = reap(pid_);
  reaped();
  return status;
}

std::optional<int> ChildProcess::wait(std::optional<Clock::time_point> deadline) {
  if (pid_ <= 0) return std::nullopt;
  if (!deadline && !own_group_) {
    const int status = reap(pid_);
    reaped();
    return exit_code_of(status);
  }
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (auto status = reap_if_ended()) return exit_code_of(*status);
    const auto now = Clock::now();
    if (deadline && now >= *deadline) return std::nullopt;
    std::this_thread::sleep_for(deadline ? std::min<Clock::duration>(pause, *deadline - now) : pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

void ChildProcess::kill() {
  if (pid_ <= 0) return;
  // The leader is not reaped yet, so its group's id is still its own.
  ::kill(own_group_ ? -pid_ : pid_, SIGKILL);
  if (own_group_) ::kill(pid_, SIGKILL);
  const pid_t pid = pid_;
  reaped();
  reap(pid);
}

void ChildProcess::detach() {
  close_fds();
  if (pid_ <= 0) return;
  const pid_t pid = pid_;
  reaped();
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
