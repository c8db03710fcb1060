// CLIP (vision transformer variant) in 32-bit floats on the processor, over
// the weights of a mapped safetensors file in the usual CLIP tensor names.
// Matrix products go to our kernels (matmul.hpp) or BLAS (cblas_sgemm); the
// weights are never copied.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "semantic_search/safetensors.hpp"
#include "semantic_search/tensor.hpp"
#include "utils/result.hpp"

namespace semantic_search {

// Every size of the model in one place; `vit_b_32()` is the published
// ViT-B/32, tests build smaller models of the same architecture.
struct ClipConfig {
  int64_t text_vocab = 49408;
  int64_t text_width = 512;
  int64_t text_intermediate = 2048;
  int64_t text_positions = 77;
  int64_t text_layers = 12;
  int64_t text_heads = 8;
  int64_t vision_width = 768;
  int64_t vision_intermediate = 3072;
  int64_t vision_layers = 12;
  int64_t vision_heads = 12;
  int64_t vision_channels = 3;
  int64_t image_size = 224;
  int64_t patch_size = 32;
  int64_t projection = 512;
  float layer_norm_eps = 1e-5f;

  static ClipConfig vit_b_32() { return ClipConfig{}; }
};

class ClipModel {
 public:
  // Finds and checks every weight (name, type F32 and shape); the first
  // missing or mismatched one is the error.
  static utils::Result<ClipModel> build(const SafeTensors& weights, const ClipConfig& config);

  const ClipConfig& config() const { return cfg_; }

  // [B, channels, image_size, image_size] -> [B, projection].
  utils::Result<Tensor> image_features(const Tensor& pixels) const;
  // Token ids [B, n] (U32 or I64; n at most text_positions) -> [B, projection].
  utils::Result<Tensor> text_features(const Tensor& ids) const;

 private:
  struct Linear {
    const float* w = nullptr;  // [out, in]
    const float* b = nullptr;  // [out] or none
    int64_t in = 0, out = 0;
  };
  struct Norm {
    const float* w = nullptr;
    const float* b = nullptr;
  };
  struct Layer {
    Norm ln1, ln2;
    Linear q, k, v, o, fc1, fc2;
  };
  struct Encoder {
    std::vector<Layer> layers;
    int64_t width = 0, heads = 0, intermediate = 0;
  };

  void run_encoder(const Encoder& enc, std::vector<float>& x, int64_t batch, int64_t tokens, bool causal) const;

  ClipConfig cfg_;
  std::vector<Tensor> keep_;  // the borrowed weights (hold the mapping)
  // text
  const float* token_embedding_ = nullptr;
  const float* text_positions_ = nullptr;
  Encoder text_;
  Norm final_norm_;
  Linear text_projection_;
  // vision
  const float* class_embedding_ = nullptr;
  const float* patch_weight_ = nullptr;  // [width, channels * patch * patch]
  const float* vision_positions_ = nullptr;
  Norm pre_norm_, post_norm_;
  Encoder vision_;
  Linear visual_projection_;
};

}  // namespace semantic_search
