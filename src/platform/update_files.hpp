// What the update's archive reader, its start check and its swap share:
// descriptors closed with their holder, and the names that updates give
// the files they leave beside the program.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <utility>

#include "utils/result.hpp"

namespace platform::update {

// A descriptor closed with its holder.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Writes what the folder holds to the disk (its renames, its new names).
void sync_folder(const std::filesystem::path& dir);

// ".<program>.": the start of every name an update leaves beside the
// program; an archive may hold none of them.
std::string update_prefix(const std::filesystem::path& program);

// Runs `program --self-check` in a process group of its own, which ends
// with this process too: it passes when it exits with 0 within `limit`.
// The group is killed at the end in every case, and as soon as `cancel`
// is set.
utils::Status start_check(const std::filesystem::path& program, std::chrono::milliseconds limit,
                          const std::atomic<bool>* cancel);

// Trades the top entries of `staging` (a folder beside `program`) with
// the installed ones, the program last, under the lock of the program's
// folder, with a marker that lets the next start settle a swap cut short.
// On a failure the entries already traded go back. `kill_after_renames`
// (tests only; none when negative) kills the process after that many.
utils::Status swap_in(const std::filesystem::path& program, const std::filesystem::path& staging,
                      int kill_after_renames);

}  // namespace platform::update
