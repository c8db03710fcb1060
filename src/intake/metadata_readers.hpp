// The pool of threads that read the metadata of a list of files ahead of
// the writer that adds them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "db/insert_rows.hpp"
#include "fs_helpers/fs_helpers.hpp"

namespace intake {

// Metadata read ahead of the writer by a few threads, each file once, in
// input order. The writer takes each file's metadata with `take`.
class MetadataReaders {
 public:
  MetadataReaders(const std::vector<const fs_helpers::LibraryFile*>& files, unsigned threads)
      : files_(files), slots_(files.size()), ready_(files.size(), 0) {
    for (unsigned t = 0; t < threads; ++t) threads_.emplace_back([this] { run(); });
  }
  ~MetadataReaders() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  // Waits until the metadata of file `i` is read, at most until `deadline`
  // when one is given; false when the deadline passed first.
  bool wait(std::size_t i, std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(mu_);
    auto done = [&] { return ready_[i] != 0; };
    if (!deadline) {
      cv_.wait(lock, done);
      return true;
    }
    return cv_.wait_until(lock, *deadline, done);
  }
  db::FileRows take(std::size_t i) {
    wait(i, std::nullopt);
    std::lock_guard lock(mu_);
    taken_ = i + 1;
    cv_.notify_all();
    return std::move(slots_[i]);
  }

 private:
  // Readers stay at most this many files ahead of the writer, so a long
  // list holds little metadata at once.
  static constexpr std::size_t kWindow = 512;

  void run();

  const std::vector<const fs_helpers::LibraryFile*>& files_;
  std::vector<db::FileRows> slots_;
  std::vector<char> ready_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t next_ = 0;
  std::size_t taken_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// The readers for `files` files when `wanted` are asked for (0: one per
// core, at most 4).
unsigned reader_count(unsigned wanted, std::size_t files);

}  // namespace intake
