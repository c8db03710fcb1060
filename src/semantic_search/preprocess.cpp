/*
 * Turns a picture into the float tensor the model takes: decode, scale and crop to a square, move
 * the channels to the front, map bytes to floats. Scaling runs in two passes, vertical then
 * horizontal, each using filter weights worked out once per output row or column. The result
 * between the passes stays in floats, so rounding to bytes happens once, at the end. Decode and
 * tensor failures are returned as errors and stop the chain.
 */
#include "semantic_search/preprocess.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "image_helpers/image_helpers.hpp"
#include "base/log.hpp"

namespace semantic_search {

namespace {

constexpr const char* kLog = "Korvel::semantic_search";

// Output index o owns the max_taps slots from o * max_taps; the first count[o] are used, the rest
// stay zero.
struct Taps {
  std::vector<int64_t> start;  // first source index per output index
  std::vector<int64_t> count;  // number of taps
  std::vector<float> weights;  // `max_taps` per output index
  int64_t max_taps = 0;
};

// Triangle-filter taps for resampling `in` samples to `out` samples: the
// filter widens with the reduction so every source sample contributes.
Taps triangle_taps(int64_t in, int64_t out) {
  Taps t;
  double ratio = double(in) / double(out);
  // When enlarging, the ratio is below 1 and the filter keeps a half-width of 1, which
  // interpolates between neighbouring samples.
  double sratio = std::max(1.0, ratio);
  double support = sratio;  // triangle support 1, scaled
  // Upper bound on the window: rounding both ends outwards adds less than 2 to twice the support.
  // A ratio of 4 gives 10 slots.
  t.max_taps = static_cast<int64_t>(std::ceil(support)) * 2 + 2;
  t.start.resize(out);
  t.count.resize(out);
  t.weights.assign(out * t.max_taps, 0.0f);
  for (int64_t o = 0; o < out; ++o) {
    // Sample i has its centre at i + 0.5, hence the half added here and taken off again in c. For
    // 8 samples to 2, output 0 has centre 2.0, a window of 0 to 6 and c = 1.5; the weights .625,
    // .875, .875, .625, .375, .125 sum to 3.5.
    double centre = (double(o) + 0.5) * ratio;
    int64_t left = std::clamp<int64_t>(static_cast<int64_t>(std::floor(centre - support)), 0, in - 1);
    int64_t right = std::clamp<int64_t>(static_cast<int64_t>(std::ceil(centre + support)), left + 1, in);
    right = std::min(right, left + t.max_taps);
    double c = centre - 0.5;
    double sum = 0;
    for (int64_t i = left; i < right; ++i) {
      double w = std::max(0.0, 1.0 - std::abs((double(i) - c) / sratio));
      t.weights[o * t.max_taps + (i - left)] = static_cast<float>(w);
      sum += w;
    }
    // Dividing by the sum makes the weights add up to 1, so windows cut off at the border do not
    // darken the edge.
    if (sum > 0)
      for (int64_t i = 0; i < right - left; ++i) t.weights[o * t.max_taps + i] /= static_cast<float>(sum);
    t.start[o] = left;
    t.count[o] = right - left;
  }
  return t;
}

// Clamped before the cast, which would otherwise wrap values outside 0 to 255.
uint8_t to_byte(float v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0l, 255l)); }

// Separable resize: rows first (into floats), then columns.
image_helpers::RgbImage resize(const image_helpers::RgbImage& src, int64_t nw, int64_t nh) {
  const int64_t w = src.width, h = src.height;
  Taps vt = triangle_taps(h, nh);
  // Starts at zero, which the += below relies on.
  std::vector<float> tmp(static_cast<std::size_t>(w * nh * 3));
  for (int64_t y = 0; y < nh; ++y) {
    float* dst = tmp.data() + y * w * 3;
    for (int64_t k = 0; k < vt.count[y]; ++k) {
      float wt = vt.weights[y * vt.max_taps + k];
      const uint8_t* row = src.pixels.data() + (vt.start[y] + k) * w * 3;
      for (int64_t i = 0; i < w * 3; ++i) dst[i] += wt * row[i];
    }
  }
  Taps ht = triangle_taps(w, nw);
  image_helpers::RgbImage out;
  out.width = static_cast<uint32_t>(nw);
  out.height = static_cast<uint32_t>(nh);
  out.pixels.resize(static_cast<std::size_t>(nw * nh * 3));
  for (int64_t y = 0; y < nh; ++y) {
    const float* row = tmp.data() + y * w * 3;
    for (int64_t x = 0; x < nw; ++x) {
      float acc[3] = {0, 0, 0};
      for (int64_t k = 0; k < ht.count[x]; ++k) {
        float wt = ht.weights[x * ht.max_taps + k];
        const float* p = row + (ht.start[x] + k) * 3;
        acc[0] += wt * p[0];
        acc[1] += wt * p[1];
        acc[2] += wt * p[2];
      }
      uint8_t* d = out.pixels.data() + (y * nw + x) * 3;
      d[0] = to_byte(acc[0]);
      d[1] = to_byte(acc[1]);
      d[2] = to_byte(acc[2]);
    }
  }
  return out;
}

}  // namespace

image_helpers::RgbImage resize_to_fill(const image_helpers::RgbImage& image, uint32_t size) {
  const double w = image.width, h = image.height;
  // The larger of the two ratios makes both sides cover the square. For 640 x 480 and size 224 it
  // is 0.4667, giving 299 x 224, and the crop starts at x0 = 37.
  double ratio = std::max(size / w, size / h);
  auto nw = std::max<int64_t>(1, std::llround(w * ratio));
  auto nh = std::max<int64_t>(1, std::llround(h * ratio));
  // Neither side may end up below size, or the crop offsets would turn negative and the row copies
  // would leave the image.
  nw = std::max<int64_t>(nw, size);
  nh = std::max<int64_t>(nh, size);
  image_helpers::RgbImage scaled = (nw == image.width && nh == image.height) ? image : resize(image, nw, nh);
  int64_t x0 = (nw - size) / 2, y0 = (nh - size) / 2;
  image_helpers::RgbImage out;
  out.width = size;
  out.height = size;
  out.pixels.resize(std::size_t(size) * size * 3);
  for (uint32_t y = 0; y < size; ++y) {
    const uint8_t* src = scaled.pixels.data() + ((y0 + y) * nw + x0) * 3;
    std::copy(src, src + size * 3, out.pixels.data() + std::size_t(y) * size * 3);
  }
  return out;
}

utils::Result<Tensor> preprocess_pixels(const image_helpers::RgbImage& image, uint32_t size) {
  // Must come before the resize, which divides by both sides and indexes the pixels by them
  // without checks.
  if (image.width == 0 || image.height == 0 || image.pixels.size() != std::size_t(image.width) * image.height * 3)
    return utils::Error::text("image has no pixels");
  image_helpers::RgbImage filled = resize_to_fill(image, size);
  auto hwc = Tensor::from_data(filled.pixels.data(), filled.pixels.size(), {size, size, 3}, DType::U8);
  if (!hwc.ok()) return hwc.error();
  // Height, width, channel becomes channel, height, width.
  auto chw = hwc->permute({2, 0, 1});
  if (!chw.ok()) return chw.error();
  auto f = chw->to_f32();
  if (!f.ok()) return f.error();
  // Byte 0 becomes -1 and byte 255 becomes 1.
  return f->affine(2.0 / 255.0, -1.0);
}

utils::Result<Tensor> load_image(const std::string& path, uint32_t size) {
  logging::info(kLog, "semantic_search: load_image: start");
  // A camera JPEG is decoded at the smallest scale that still covers the
  // model's square: a tenth of the work of a full-size decode, and the
  // triangle filter then scales far less.
  auto decoded = image_helpers::load_image(path, image_helpers::DecodeHint{size, size});
  if (!decoded.ok()) return utils::Error::text("Error loading image for embedding: " + decoded.error().display);
  auto t = preprocess_pixels(*decoded, size);
  if (!t.ok()) return utils::Error::text("Error loading image for embedding: " + t.error().display);
  logging::info(kLog, "semantic_search: load_image: finish");
  return t;
}

}  // namespace semantic_search
