// Writes a CLIP weights file (safetensors, the usual tensor names) of any
// size with seeded random values: layer norms at one and zero, linear
// weights scaled by their fan-in so that activations stay moderate.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "semantic_search/clip_model.hpp"
#include "utils/json.hpp"

namespace semantic_search {

// A temporary folder in memory (/dev/shm) where there is one, for the
// full-size weights file: writing 600 MB to a disk takes seconds.
class MemoryTempDir {
 public:
  // The folder is made at once, under a unique name. An existing but unwritable /dev/shm falls
  // back to the system's temporary folder.
  MemoryTempDir() {
    std::string base = std::filesystem::is_directory("/dev/shm") && ::access("/dev/shm", W_OK) == 0
                           ? "/dev/shm"
                           : std::filesystem::temp_directory_path().string();
    std::string tmpl = base + "/korvel-weights-XXXXXX";
    // mkdtemp replaces the X's inside tmpl itself, so tmpl holds the real name once the call
    // succeeds. On failure the path stays empty, which the destructor takes as nothing to remove.
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  ~MemoryTempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the folder while the other object still uses it.
  MemoryTempDir(const MemoryTempDir&) = delete;
  MemoryTempDir& operator=(const MemoryTempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& n) const { return path_ / n; }

 private:
  std::filesystem::path path_;
};

// Works in two passes over one list of tensors: the first lays out the header with byte offsets,
// the second writes the data. Both must walk the list in the same order and agree on sizes, or the
// offsets point at the wrong tensor.
inline void write_random_clip_weights(const std::filesystem::path& path, const ClipConfig& c, uint64_t seed) {
  enum Kind { Ones, Zeros, Random, Positions };
  struct T {
    std::string name;
    std::vector<int64_t> shape;
    Kind kind;
    float scale;
  };
  std::vector<T> ts;
  auto lin = [&](const std::string& p, int64_t in, int64_t out, bool bias) {
    // Weights are stored as [out, in]. With 768 inputs the deviation is 1 / sqrt(768), about
    // 0.036, so a sum over inputs of unit variance keeps roughly unit variance.
    ts.push_back({p + ".weight", {out, in}, Random, 1.0f / std::sqrt(float(in))});
    if (bias) ts.push_back({p + ".bias", {out}, Random, 0.02f});
  };
  auto norm = [&](const std::string& p, int64_t w) {
    ts.push_back({p + ".weight", {w}, Ones, 0});
    ts.push_back({p + ".bias", {w}, Zeros, 0});
  };
  auto enc = [&](const std::string& p, int64_t layers, int64_t w, int64_t inter) {
    for (int64_t i = 0; i < layers; ++i) {
      std::string l = p + ".encoder.layers." + std::to_string(i);
      norm(l + ".layer_norm1", w);
      norm(l + ".layer_norm2", w);
      for (const char* n : {"q_proj", "k_proj", "v_proj", "out_proj"}) lin(l + ".self_attn." + n, w, w, true);
      lin(l + ".mlp.fc1", w, inter, true);
      lin(l + ".mlp.fc2", inter, w, true);
    }
  };
  // Patches per side: an image size of 224 with patches of 32 gives 7, hence 7 * 7 + 1 = 50 vision
  // positions, the extra one for the class embedding.
  int64_t grid = c.image_size / c.patch_size;
  ts.push_back({"text_model.embeddings.token_embedding.weight", {c.text_vocab, c.text_width}, Random, 0.5f});
  ts.push_back({"text_model.embeddings.position_embedding.weight", {c.text_positions, c.text_width}, Random, 0.1f});
  ts.push_back({"text_model.embeddings.position_ids", {1, c.text_positions}, Positions, 0});
  enc("text_model", c.text_layers, c.text_width, c.text_intermediate);
  norm("text_model.final_layer_norm", c.text_width);
  lin("text_projection", c.text_width, c.projection, false);
  ts.push_back({"vision_model.embeddings.class_embedding", {c.vision_width}, Random, 0.5f});
  // The fan-in of a patch filter is all the values it covers: 3 channels of 32 by 32 make 3072, a
  // deviation of about 0.018.
  ts.push_back({"vision_model.embeddings.patch_embedding.weight",
                {c.vision_width, c.vision_channels, c.patch_size, c.patch_size},
                Random,
                1.0f / std::sqrt(float(c.vision_channels * c.patch_size * c.patch_size))});
  ts.push_back({"vision_model.embeddings.position_embedding.weight", {grid * grid + 1, c.vision_width}, Random, 0.1f});
  ts.push_back({"vision_model.embeddings.position_ids", {1, grid * grid + 1}, Positions, 0});
  norm("vision_model.pre_layrnorm", c.vision_width);
  enc("vision_model", c.vision_layers, c.vision_width, c.vision_intermediate);
  norm("vision_model.post_layernorm", c.vision_width);
  lin("visual_projection", c.vision_width, c.projection, false);

  Json header = Json::object();
  uint64_t offset = 0;
  for (const auto& t : ts) {
    uint64_t n = 1;
    for (auto d : t.shape) n *= uint64_t(d);
    // Position ids are 64-bit integers, all other tensors 32-bit floats.
    uint64_t bytes = n * (t.kind == Positions ? 8 : 4);
    header[t.name] = {{"dtype", t.kind == Positions ? "I64" : "F32"},
                      {"shape", t.shape},
                      {"data_offsets", {offset, offset + bytes}}};
    offset += bytes;
  }
  // Blanks pad the header so that the data starts at a multiple of 8: 101 characters plus the 8
  // length bytes make 109, so three blanks bring it to 112. The length written below includes
  // them.
  std::string text = header.dump();
  while ((8 + text.size()) % 8) text += ' ';
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  uint64_t len = text.size();
  unsigned char le[8];
  // The shifts put the lowest byte first whatever the host's byte order: a length of 300 becomes
  // 44, 1 and six zeros.
  for (int i = 0; i < 8; ++i) le[i] = static_cast<unsigned char>(len >> (8 * i));
  std::fwrite(le, 1, 8, f);
  std::fwrite(text.data(), 1, text.size(), f);
  // The generator's state must not be zero, since shifts and xors would keep it there; the added 1
  // covers seed 0. The state runs on from tensor to tensor, so inserting or reordering random
  // tensors changes the values of those after them.
  uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
  std::vector<float> buf;
  for (const auto& t : ts) {
    uint64_t n = 1;
    for (auto d : t.shape) n *= uint64_t(d);
    if (t.kind == Positions) {
      std::vector<int64_t> pos(n);
      for (uint64_t i = 0; i < n; ++i) pos[i] = int64_t(i);
      std::fwrite(pos.data(), 8, n, f);
      continue;
    }
    buf.resize(n);
    // Uniform values of standard deviation `scale`.
    const float a = t.scale * 1.7320508f / 2147483648.0f;
    for (uint64_t i = 0; i < n; ++i) {
      if (t.kind == Ones) buf[i] = 1.0f;
      else if (t.kind == Zeros) buf[i] = 0.0f;
      else {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        // The upper 32 bits, read as signed, span -2^31 to 2^31 - 1. Times the factor this gives
        // plus or minus scale * sqrt(3), about 0.866 for a scale of 0.5.
        buf[i] = float(int32_t(uint32_t(s >> 32))) * a;
      }
    }
    std::fwrite(buf.data(), 4, n, f);
  }
  std::fclose(f);
}

// The full-size model with random weights of `seed`, written once into the
// build folder and shared by every test process after that (written to a
// temporary file and renamed, so a concurrent test never reads half a file).
inline std::filesystem::path shared_random_vit_b_32(const std::filesystem::path& build_dir, uint64_t seed) {
  std::filesystem::path dir = build_dir / "test-models";
  std::filesystem::path file = dir / ("clip-vit-b-32-random-" + std::to_string(seed) + ".safetensors");
  std::error_code ec;
  // An existing file is taken as it is, so after a change to the writer or the configuration it
  // must be deleted to take effect.
  if (std::filesystem::exists(file, ec)) return file;
  std::filesystem::create_directories(dir, ec);
  std::filesystem::path tmp = file;
  // The process id keeps concurrent writers apart, and staying in the same folder lets the rename
  // happen within one file system.
  tmp += ".tmp" + std::to_string(::getpid());
  write_random_clip_weights(tmp, ClipConfig::vit_b_32(), seed);
  std::filesystem::rename(tmp, file, ec);
  return file;
}

}  // namespace semantic_search
