// Helpers of the file and catalog tests.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fs_helpers/fs_helpers.hpp"

namespace files_testing {

inline std::vector<std::string> names(const std::vector<fs_helpers::LibraryFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.original_file_name);
  return out;
}

inline std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Runs `body` as an unprivileged user when the tests run as root (root reads
// every folder whatever its mode), in a child process; returns the child's
// exit status (0 when `body` returned true).
inline int run_unprivileged(const std::function<bool()>& body) {
  if (::geteuid() != 0) return body() ? 0 : 1;
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}

}  // namespace files_testing
