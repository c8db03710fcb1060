// A child program started once and kept running, talked to through its
// standard input and output: the references that benchmarks feed one
// request after another.
#pragma once

#include <spawn.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace bench_support {

// Starts `argv` (looked up on PATH) with pipes on its standard input and
// output; `to` and `from` get our ends. The child's pid, or -1 when it
// could not be started (the ends are then -1 too).
inline pid_t spawn_piped(std::vector<std::string> argv, int& to, int& from) {
  to = from = -1;
  int in[2], out[2];
  if (pipe(in) != 0) return -1;
  if (pipe(out) != 0) {
    close(in[0]);
    close(in[1]);
    return -1;
  }
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  to = in[1];
  from = out[0];
  return pid;
}

}  // namespace bench_support
