// Helpers of the ingest tests: generated JPEG files, a folder on another
// file system, request builders and a recorder of "ingest-progress".
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "image_helpers/codec.hpp"
#include "ingest/engine.hpp"
#include "ingest/settings.hpp"
#include "support/test_support.hpp"

namespace ingest_testing {

namespace fs = std::filesystem;

// A real JPEG of w x h pixels whose pattern depends on `seed`, so files of
// one size still differ.
inline void write_jpeg(const fs::path& p, uint32_t w = 16, uint32_t h = 16, uint32_t seed = 0) {
  image_helpers::RgbImage img;
  img.width = w;
  img.height = h;
  img.pixels.resize(size_t{w} * h * 3);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : img.pixels) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 24);
  }
  auto bytes = image_helpers::encode_jpeg(img, 90);
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
}

inline std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A fresh folder in /dev/shm, which lies on another file system than the
// temporary folder; `usable()` is false where that is not so.
class ShmDir {
 public:
  ShmDir() {
    std::string tmpl = "/dev/shm/korvel-ingest-XXXXXX";
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~ShmDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  ShmDir(const ShmDir&) = delete;
  ShmDir& operator=(const ShmDir&) = delete;
  const fs::path& path() const { return path_; }
  bool usable_against(const fs::path& other) const {
    struct stat a {
    }, b{};
    return !path_.empty() && ::stat(path_.c_str(), &a) == 0 && ::stat(other.c_str(), &b) == 0 && a.st_dev != b.st_dev;
  }

 private:
  fs::path path_;
};

inline ingest::IngestSettings add_settings(std::vector<std::string> folders) {
  ingest::IngestSettings s;
  s.file_disposition.kind = ingest::FileDisposition::Kind::Add;
  s.selected_folder_paths = std::move(folders);
  return s;
}

inline ingest::IngestSettings placing_settings(
    ingest::FileDisposition::Kind kind, std::vector<std::string> folders, const std::string& destination,
    ingest::OrganizeBy::Kind organize = ingest::OrganizeBy::Kind::OriginalFolder, std::string date_format = "") {
  ingest::IngestSettings s = add_settings(std::move(folders));
  s.file_disposition.kind = kind;
  s.file_disposition.organize_by = {organize, std::move(date_format)};
  s.file_disposition.destination = {destination, std::nullopt};
  return s;
}

// Records every "ingest-progress" payload and can cancel from inside an
// event, as the page would.
class Recorder {
 public:
  ingest::IngestEvents events() {
    ingest::IngestEvents e;
    e.progress = [this](const Json& payload) {
      if (inspect_) inspect_(payload);
      std::function<void()> cancel;
      {
        std::lock_guard lock(mu_);
        payloads_.push_back(payload);
        if (cancel_after_ && payloads_.size() >= cancel_after_) cancel = on_cancel_;
      }
      if (cancel) cancel();
    };
    e.listen_cancel = [this](std::function<void()> on_cancel) -> std::function<void()> {
      std::lock_guard lock(mu_);
      on_cancel_ = std::move(on_cancel);
      ++listening_;
      return [this] {
        std::lock_guard lock(mu_);
        on_cancel_ = nullptr;
        --listening_;
      };
    };
    return e;
  }
  // Cancels once `n` events have arrived.
  void cancel_after(size_t n) { cancel_after_ = n; }
  // Calls `look` with each payload as it arrives, before it is recorded:
  // the files it names can be checked at the moment the page learns of
  // them. Set before the ingest starts.
  void inspect(std::function<void(const Json&)> look) { inspect_ = std::move(look); }

  std::vector<Json> payloads() {
    std::lock_guard lock(mu_);
    return payloads_;
  }
  int listening() {
    std::lock_guard lock(mu_);
    return listening_;
  }
  // Every result of every event, in arrival order.
  std::vector<Json> results() {
    std::vector<Json> out;
    for (const auto& p : payloads())
      for (const auto& r : p[0]) out.push_back(r);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<Json> payloads_;
  std::function<void()> on_cancel_;
  int listening_ = 0;
  size_t cancel_after_ = 0;
  std::function<void(const Json&)> inspect_;
};

}  // namespace ingest_testing

#include <sys/wait.h>

#include <functional>

namespace ingest_testing {

// Runs `body` in a child process and gives its exit status (0 when it
// returned true). With `unprivileged` the child drops root first, since
// root writes wherever it likes whatever the folder's mode.
inline int in_child(const std::function<bool()>& body, bool unprivileged = false) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (unprivileged && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}

}  // namespace ingest_testing
