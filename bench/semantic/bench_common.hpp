// Pieces the semantic benchmarks share: timing, a model cache of random
// full-size weights, and a Python reference started once and asked one line
// at a time.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "semantic_search/clip.hpp"
#include "weights_writer.hpp"

namespace bench_semantic {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point a) {
  return std::chrono::duration<double, std::milli>(Clock::now() - a).count();
}

// The best of `runs` timed calls, after one untimed warm-up call.
inline double best_ms(int runs, const std::function<void()>& f) {
  f();
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    auto a = Clock::now();
    f();
    best = std::min(best, ms_since(a));
  }
  return best;
}

// A model hub cache under `work` holding random ViT-B/32 weights (kept in
// `weights`, linked from the snapshot) and, if given, the tokenizer file;
// the process is pointed at it and at no reachable hub.
inline void install_model_cache(const std::filesystem::path& work, const std::filesystem::path& weights,
                                const char* tokenizer_file = nullptr) {
  namespace fs = std::filesystem;
  const char* commit = "0123456789abcdef0123456789abcdef01234567";
  const fs::path cache = work / "hub";
  const fs::path repo = cache / "models--openai--clip-vit-base-patch32";
  const fs::path snapshot = repo / "snapshots" / commit;
  fs::create_directories(repo / "refs/refs/pr");
  fs::create_directories(snapshot);
  std::ofstream(repo / "refs/refs/pr/15") << commit;
  write_random_clip_weights(weights / "model.safetensors", semantic_search::ClipConfig::vit_b_32(), 5);
  fs::create_symlink(weights / "model.safetensors", snapshot / "model.safetensors");
  if (tokenizer_file) fs::copy_file(tokenizer_file, snapshot / "tokenizer.json");
  ::setenv("HF_HUB_CACHE", cache.c_str(), 1);
  ::setenv("HF_ENDPOINT", "http://127.0.0.1:9", 1);
}

// A Python script as a child answering one line per request; its first
// line says whether it is ready.
class PythonReference {
 public:
  PythonReference(const char* script, const std::vector<std::string>& args = {}) {
    int to[2], from[2];
    if (::pipe(to) != 0 || ::pipe(from) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to[0], 0);
      ::dup2(from[1], 1);
      ::close(to[1]);
      ::close(from[0]);
      std::vector<char*> argv{const_cast<char*>("/usr/bin/python3"), const_cast<char*>(script)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      std::_Exit(127);
    }
    ::close(to[0]);
    ::close(from[1]);
    in_ = ::fdopen(to[1], "w");
    out_ = ::fdopen(from[0], "r");
    ready_ = line();
  }
  PythonReference(const PythonReference&) = delete;
  PythonReference& operator=(const PythonReference&) = delete;
  ~PythonReference() {
    if (in_) std::fclose(in_);
    if (out_) std::fclose(out_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  const std::string& ready() const { return ready_; }
  bool ok() const { return ready_ == "ready"; }
  std::string ask(const std::string& request) {
    if (!in_) return "";
    std::fprintf(in_, "%s\n", request.c_str());
    std::fflush(in_);
    return line();
  }

 private:
  std::string line() {
    char buf[256];
    if (!out_ || !std::fgets(buf, sizeof buf, out_)) return "";
    std::string s(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
  std::string ready_;
};

}  // namespace bench_semantic
