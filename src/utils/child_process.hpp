// Child programs: started from an argument vector (never through a shell),
// their standard streams inherited, sent to /dev/null or piped, and always
// reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/os_error.hpp"
#include "utils/result.hpp"

namespace utils {

// `Output` (for the errors only): into the same place as the output.
enum class ChildStream { Inherit, Null, Pipe, Output };

struct ChildOptions {
  ChildStream input = ChildStream::Inherit;
  ChildStream output = ChildStream::Inherit;
  ChildStream errors = ChildStream::Inherit;
  // The child leads a process group of its own, with every signal at its
  // default and none blocked: whatever of the group still runs when the
  // child is killed or reaped is killed with it.
  bool own_group = false;
  // The child (and, with `own_group`, its group) ends with this process:
  // the kernel kills the child when the thread that started it ends, and
  // `kill_child_groups` kills the group from a signal handler. With
  // `own_group` the child is a small keeper that runs the program as its
  // own child and ends as it ends, and that kills the whole group when the
  // kernel tells it that we ended, a SIGKILL of ours included.
  bool ends_with_us = false;
};

// Kills the process groups of the running children started with
// `own_group` and `ends_with_us`. Safe in a signal handler.
void kill_child_groups();

// One running child. Destroying it kills a child that still runs and
// reaps it; `detach` lets it run on instead.
class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts `argv[0]` (looked up in PATH when it holds no slash) with `argv`
  // as its arguments. Fails with the operating system's error when the
  // program cannot be started.
  static Result<ChildProcess> start(const std::vector<std::string>& argv, const ChildOptions& options = {});

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // Writes all of `text` to the piped standard input. A child that has
  // closed its input gives an error (never a SIGPIPE).
  Status write_input(std::string_view text);
  // Closes the piped standard input: the child reads its end.
  void close_input();

  enum class Read { Line, End, TimedOut };
  // The next line of the piped standard output, its newline included; a
  // last piece without newline comes as a line of its own before End.
  // TimedOut when `deadline` passes first (the partial line stays buffered).
  Read read_line(std::string& line, Clock::time_point deadline);
  // Appends what the piped standard output holds now, or brings before
  // `deadline`, to `into`, never more than `max` bytes in one call: Line
  // when some came, End at the end of the output, TimedOut when nothing
  // came in time.
  Read read(std::string& into, size_t max, Clock::time_point deadline);

  // Waits until the child ends or `deadline` passes. The exit code; none
  // when the child was ended by a signal, or is still running at the
  // deadline (`running()` tells which).
  std::optional<int> wait(std::optional<Clock::time_point> deadline = std::nullopt);
  bool running() const { return pid_ > 0; }

  // Kills the child (SIGKILL) if it still runs, and reaps it.
  void kill();
  // Lets the child run on; a thread of its own reaps it when it ends.
  void detach();

 private:
  ChildProcess() = default;
  void close_fds();
  // Reaps the child once it has ended (killing the rest of its group
  // first); the wait status, or none while it runs.
  std::optional<int> reap_if_ended();
  void reaped();

  pid_t pid_ = -1;
  bool own_group_ = false;
  int slot_ = -1;  // in the table of groups that end with us
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::string pending_;  // output read past the last line handed out
  size_t scanned_ = 0;   // bytes of `pending_` known to hold no newline
  bool output_ended_ = false;
};

struct RunOptions {
  // Written to the program's standard input, which is then closed; without
  // it the program inherits ours.
  std::optional<std::string> input;
  // Keep the standard output in `ProgramRun::output`.
  bool capture_output = false;
  // Send what is not captured of standard output and error to /dev/null.
  bool quiet = false;
  // The program is killed when it runs longer.
  std::optional<std::chrono::milliseconds> timeout;
};

struct ProgramRun {
  std::optional<int> exit_code;  // none when ended by a signal or killed at the timeout
  bool timed_out = false;
  std::string output;
  bool succeeded() const { return exit_code == 0; }
};

// Runs a program to its end. Fails only when it cannot be started.
Result<ProgramRun> run_program(const std::vector<std::string>& argv, const RunOptions& options = {});

// Starts a program without waiting for it; it is reaped in the background.
Status start_program(const std::vector<std::string>& argv);

// Where `name` would be started from: itself when it holds a slash, else
// the first executable of that name in PATH ("/usr/bin:/bin" without one).
std::optional<std::string> find_program(const std::string& name);

}  // namespace utils
