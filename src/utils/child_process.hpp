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

enum class ChildStream { Inherit, Null, Pipe };

struct ChildOptions {
  ChildStream input = ChildStream::Inherit;
  ChildStream output = ChildStream::Inherit;
  ChildStream errors = ChildStream::Inherit;
};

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

  pid_t pid_ = -1;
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
