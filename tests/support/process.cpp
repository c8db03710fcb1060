/*
 * Runs a child with its output on two pipes and, separately, stages a reader that is killed in the
 * middle of its input. Bytes go from the pipes into out_buf_ and err_buf_ through fill(), which
 * read_line(), stderr_text() and wait() share. Both waiting calls drain the error pipe as they go,
 * so a talkative child does not block on it. Once wait() has reaped the child its status stays in
 * status_; kill() then sends nothing, as the pid may already belong to another process.
 */
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

extern char** environ;

namespace testing_support {

// When a pipe or the fork fails, pid_ stays negative and started() is false. A program that cannot
// be executed still counts as started and shows up as exit status 127.
Process::Process(std::vector<std::string> argv, std::map<std::string, std::string> env) {
  int out[2], err[2];
  // Close-on-exec keeps these descriptors out of other programs the tests start; a write end
  // inherited there would hold back the end of the stream.
  if (pipe2(out, O_CLOEXEC) != 0) return;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return;
  }
  // Build the environment before fork: no allocation in the child.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // Split at the first '=', since a value may hold more of them: "A=b=c" gives A and "b=c".
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : env) {
    if (v.empty()) vars.erase(k);
    else vars[k] = v;
  }
  std::vector<std::string> env_strings;
  for (auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  // These pointers lead into env_strings, so that vector must be complete first: growing it could
  // move the strings.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);

  pid_ = fork();
  if (pid_ == 0) {
    // As a desktop starts a program, also when the tests run under nohup.
    signal(SIGHUP, SIG_DFL);
    // The copies made by dup2 do not inherit close-on-exec, so 1 and 2 survive execve while the
    // original pipe ends close.
    dup2(out[1], 1);
    dup2(err[1], 2);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  // The parent gives up its write ends, or read() would not report the end of the stream after the
  // child is gone.
  close(out[1]);
  close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
  fcntl(out_fd_, F_SETFL, O_NONBLOCK);
  fcntl(err_fd_, F_SETFL, O_NONBLOCK);
}

Process::~Process() {
  if (pid_ > 0 && !status_) {
    kill();
    wait(std::chrono::seconds(10));
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

// Reads what is there; false at end of stream.
bool Process::fill(int fd, std::string& buf, std::chrono::milliseconds timeout) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  int r = poll(&p, 1, static_cast<int>(timeout.count()));
  // A timeout or a poll error counts as "nothing yet", not as the end; callers keep their own
  // deadline.
  if (r <= 0) return true;
  char chunk[4096];
  ssize_t n = read(fd, chunk, sizeof chunk);
  if (n == 0) return false;
  if (n > 0) buf.append(chunk, static_cast<size_t>(n));
  return true;
}

std::optional<std::string> Process::read_line(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Looked up before the deadline is checked, so a line already buffered is returned even with a
    // timeout of 0.
    auto nl = out_buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = out_buf_.substr(0, nl);
      out_buf_.erase(0, nl + 1);
      return line;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    // Keep the error pipe drained too, so the child never blocks on it.
    fill(err_fd_, err_buf_, std::chrono::milliseconds(0));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // Waits in slices of at most 100 ms to get back to the error pipe: with 250 ms left, about
    // 100, 100 and 50.
    if (!fill(out_fd_, out_buf_, std::min(left, std::chrono::milliseconds(100)))) {
      // A last line without a line break is handed out once; the next call finds the buffer empty
      // and returns none.
      if (out_buf_.empty()) return std::nullopt;
      std::string rest = std::move(out_buf_);
      out_buf_.clear();
      return rest;
    }
  }
}

std::optional<std::string> Process::wait_for_line(const std::string& needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    // Each line gets only the time that is left, so the timeout covers the whole search. Lines
    // before the match are consumed.
    auto line = read_line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
    if (!line) return std::nullopt;
    if (line->find(needle) != std::string::npos) return line;
  }
}

std::string Process::stderr_text() {
  while (err_fd_ >= 0) {
    size_t before = err_buf_.size();
    // status_ is set by wait() alone, so call that first to get the complete text; before it, this
    // takes what is there without waiting.
    if (!fill(err_fd_, err_buf_, std::chrono::milliseconds(status_ ? 200 : 0))) break;
    if (err_buf_.size() == before) break;
  }
  return err_buf_;
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A child ended by SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // Without draining, a child with more output than a pipe holds would block in write and not
    // exit.
    fill(out_fd_, out_buf_, std::chrono::milliseconds(0));
    fill(err_fd_, err_buf_, std::chrono::milliseconds(0));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void Process::kill() {
  if (pid_ > 0 && !status_) ::kill(pid_, SIGKILL);
}

namespace {

// True while process `pid` (one thread) waits in a read or a poll, as a
// reader does once it has taken what there was.
bool waits_for_input(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  in >> number;  // "running" when it runs
  for (long waiting : {long(SYS_read), long(SYS_readv), long(SYS_pread64), long(SYS_poll), long(SYS_ppoll),
                       long(SYS_select), long(SYS_pselect6)})
    if (number == waiting) return true;
  return false;
}

}  // namespace

bool kill_reader_halfway(const std::filesystem::path& fifo, size_t bytes, const std::function<void()>& reader) {
  if (::mkfifo(fifo.c_str(), 0600) != 0) return false;
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    reader();
    ::_exit(0);
  }
  // Opening a FIFO for writing blocks until the child has opened it for reading, so no bytes are
  // written before there is a reader.
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  bool fed = fd >= 0;
  if (fed) {
    const std::string data(bytes, 'x');
    fed = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    // Wait until the reader has taken the bytes (the pipe is empty again)
    // and waits for more, however slowly a loaded machine lets it run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (fed && std::chrono::steady_clock::now() < deadline) {
      int queued = 0;
      if (::ioctl(fd, FIONREAD, &queued) == 0 && queued == 0 && waits_for_input(pid)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // Closed only after the kill: an earlier close would give the reader an end of file, and it
  // would finish normally instead of being cut off.
  if (fd >= 0) ::close(fd);
  return fed;
}

}  // namespace testing_support
