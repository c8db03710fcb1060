// A child process for tests: started from an argument vector (no shell),
// with its standard output and error read through pipes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

class Process {
 public:
  // Starts `argv[0]` with `argv`; `env` entries are added to (or replace in)
  // the environment, an empty value removes the variable.
  Process(std::vector<std::string> argv, std::map<std::string, std::string> env = {});
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The next line of standard output (without its line break); none when the
  // stream ended or nothing came within `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Reads lines until one contains `needle`; none on end or timeout.
  std::optional<std::string> wait_for_line(const std::string& needle,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Everything the child wrote to standard error so far (after it ended:
  // everything).
  std::string stderr_text();

  // Waits for the child to end; its exit status (128 + signal when killed),
  // or none on timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void kill();

 private:
  bool fill(int fd, std::string& buf, std::chrono::milliseconds timeout);
  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  std::string out_buf_, err_buf_;
  std::optional<int> status_;
};

// A reader cut off halfway, as by a crash or a kill: makes a FIFO at
// `fifo`, runs `reader` (which reads from it) in a forked child, writes
// `bytes` bytes into it, waits until the child has taken them and kills it.
// False when the FIFO could not be made or fed.
bool kill_reader_halfway(const std::filesystem::path& fifo, size_t bytes, const std::function<void()>& reader);

}  // namespace testing_support
