// Child programs of the benchmarks' references: one started once and kept
// running, talked to through its standard input and output (fed one
// request after another), or one run once for its whole output.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/korvel_server.hpp"

namespace bench_support {

// Starts `argv` (looked up on PATH) with `in` as its standard input (none
// when -1) and `out` as its standard output, closing `keep` in the child;
// the child's pid, or -1.
inline pid_t spawn_with(std::vector<std::string> argv, int in, int out, int keep_in, int keep_out) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in >= 0) posix_spawn_file_actions_adddup2(&fa, in, 0);
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  if (keep_in >= 0) posix_spawn_file_actions_addclose(&fa, keep_in);
  posix_spawn_file_actions_addclose(&fa, keep_out);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Starts `argv` with pipes on its standard input and output; `to` and
// `from` get our ends. The child's pid, or -1 when it could not be started
// (the ends are then -1 too).
inline pid_t spawn_piped(std::vector<std::string> argv, int& to, int& from) {
  to = from = -1;
  int in[2], out[2];
  if (pipe(in) != 0) return -1;
  if (pipe(out) != 0) {
    close(in[0]);
    close(in[1]);
    return -1;
  }
  const pid_t pid = spawn_with(std::move(argv), in[0], out[1], in[1], out[0]);
  close(in[0]);
  close(out[1]);
  to = in[1];
  from = out[0];
  return pid;
}

// The standard output of `argv`, run once and read whole into a buffer made
// for `expected` bytes (it grows past them); empty when it cannot start.
// With `peak`, the child's peak memory (MiB) is sampled while it writes.
inline std::string run_capture(std::vector<std::string> argv, size_t expected = 0, double* peak = nullptr) {
  int out[2];
  if (pipe(out) != 0) return {};
  const pid_t pid = spawn_with(std::move(argv), -1, out[1], -1, out[0]);
  close(out[1]);
  std::string text(std::max<size_t>(expected, 1 << 16) + 1, '\0');
  size_t got = 0;
  if (pid > 0) {
    for (ssize_t n; (n = read(out[0], text.data() + got, text.size() - got)) > 0;) {
      got += size_t(n);
      if (peak) *peak = std::max(*peak, bench::peak_rss_mib(pid));
      if (got == text.size()) text.resize(text.size() * 2);
    }
    waitpid(pid, nullptr, 0);
  }
  close(out[0]);
  text.resize(got);
  return text;
}

}  // namespace bench_support
