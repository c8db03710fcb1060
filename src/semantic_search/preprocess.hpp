// Image preprocessing for the CLIP vision tower: resize to fill the model's
// square input with a triangle (linear) filter, cut out the centre, and map
// bytes to [-1, 1].
#pragma once

#include <cstdint>
#include <string>

#include "image_helpers/codec.hpp"
#include "semantic_search/tensor.hpp"
#include "utils/result.hpp"

namespace semantic_search {

inline constexpr uint32_t kImageSize = 224;

// Scales `image` (8-bit RGB), keeping its aspect ratio, until it covers
// size x size, then cuts out the centred size x size region.
image_helpers::RgbImage resize_to_fill(const image_helpers::RgbImage& image, uint32_t size);

// Decoded pixels -> [3, size, size] floats, channels red, green, blue, each
// byte x mapped to x * 2/255 - 1.
utils::Result<Tensor> preprocess_pixels(const image_helpers::RgbImage& image, uint32_t size = kImageSize);

// Decodes the file and preprocesses it; a file that cannot be decoded
// fails with "Error loading image for embedding: " and the cause.
utils::Result<Tensor> load_image(const std::string& path, uint32_t size = kImageSize);

}  // namespace semantic_search
