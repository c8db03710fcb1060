// Image and text embeddings with CLIP ViT-B/32, the model files resolved
// through the model-hub client.
//
// A built model stays mapped between calls and is reused while the weights
// file in the cache is the same file (same path, inode, size and change
// time); a file replaced in the cache is mapped and built afresh.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "semantic_search/clip_model.hpp"
#include "semantic_search/hub.hpp"
#include "semantic_search/tensor.hpp"
#include "semantic_search/tokenizer.hpp"
#include "utils/result.hpp"

namespace semantic_search {

// The model built from the weights file at `path` with `config` (shared
// while the file is unchanged).
utils::Result<std::shared_ptr<const ClipModel>> model_from_file(const std::string& path,
                                                                const ClipConfig& config = ClipConfig::vit_b_32());
utils::Result<std::shared_ptr<const Tokenizer>> tokenizer_from_file(const std::string& path);

// The model of the model cache (downloaded first when missing).
utils::Result<std::shared_ptr<const ClipModel>> clip_from_hub(const HubClient& hub);

// The [1, 512] image embedding of pixels that `load_image` prepared.
utils::Result<Tensor> embed_pixels(const Tensor& pixels, const HubClient& hub);

// The [1, 512] image embedding of an image file.
utils::Result<Tensor> create_embedding(const std::string& image_path, const HubClient& hub);
utils::Result<Tensor> create_embedding(const std::string& image_path);

// The 512 floats of a query text, encoded as given (no trimming); fails
// when the model or tokenizer cannot be had or the text encodes to more
// ids than the model has positions.
utils::Result<std::vector<float>> text_embedding(const std::string& text, const HubClient& hub);

}  // namespace semantic_search
