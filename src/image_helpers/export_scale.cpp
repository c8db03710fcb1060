// Scaling and orientation of 8-bit pixels for export.
#include <algorithm>
#include <cmath>

#include "image_helpers/export_internal.hpp"

namespace image_helpers::export_detail {

namespace {

// For each target pixel along one axis: the first source pixel it covers
// and the weights of the source pixels it covers, in 1/2^14 units summing
// to 2^14.
struct Taps {
  // The first three lists have one entry for each target pixel. The weights of target x are the
  // count[x] entries of `weights` from offset[x] on.
  std::vector<uint32_t> first;
  std::vector<uint32_t> count;
  std::vector<uint32_t> offset;  // into weights
  std::vector<uint16_t> weights;
};

constexpr uint32_t kOne = 1u << 14;

// Target x covers the source range from x·f to (x+1)·f, and a source pixel weighs as much as its
// share of that range. From 3 to 2 pixels f is 1.5: target 0 covers pixel 0 fully and half of
// pixel 1, with weights 10923 and 5461. When enlarging 2 to 4, each target lies within one source
// pixel and copies it.
Taps make_taps(uint32_t src, uint32_t dst) {
  Taps t;
  t.first.resize(dst);
  t.count.resize(dst);
  t.offset.resize(dst);
  const double f = double(src) / double(dst);
  for (uint32_t x = 0; x < dst; ++x) {
    const double a = x * f, b = std::min(double(src), (x + 1) * f);
    uint32_t i0 = static_cast<uint32_t>(std::floor(a));
    uint32_t i1 = static_cast<uint32_t>(std::ceil(b));
    // Rounding in the doubles could give an empty range or one past the end; these steps keep at
    // least one pixel, inside the source.
    if (i1 <= i0) i1 = i0 + 1;
    if (i1 > src) i1 = src;
    if (i0 >= i1) i0 = i1 - 1;
    t.first[x] = i0;
    t.count[x] = i1 - i0;
    t.offset[x] = static_cast<uint32_t>(t.weights.size());
    const double span = b - a;
    uint32_t total = 0;
    for (uint32_t i = i0; i < i1; ++i) {
      const double cover = std::min(b, double(i + 1)) - std::max(a, double(i));
      uint32_t w = span > 0 ? static_cast<uint32_t>(std::lround(std::max(0.0, cover) / span * kOne)) : kOne;
      // The last pixel takes what the rounded weights before it left over, so rounding down does
      // not darken an even area.
      if (i + 1 == i1) w = total >= kOne ? 0 : kOne - total;  // exact sum
      total += w;
      t.weights.push_back(static_cast<uint16_t>(w));
    }
  }
  return t;
}

}  // namespace

Pixels scale(const Pixels& src, uint32_t width, uint32_t height) {
  // An unchanged size returns a copy and skips both passes.
  if (width == src.width && height == src.height) return src;
  const uint32_t ch = src.channels;
  const Taps tx = make_taps(src.width, width);
  const Taps ty = make_taps(src.height, height);

  // Horizontal pass: src.height rows of `width` pixels, 16-bit samples
  // scaled by 2^8 for precision in the second pass.
  std::vector<uint16_t> mid(size_t(width) * src.height * ch);
  for (uint32_t y = 0; y < src.height; ++y) {
    const uint8_t* row = src.data.data() + size_t(y) * src.width * ch;
    uint16_t* out = mid.data() + size_t(y) * width * ch;
    for (uint32_t x = 0; x < width; ++x) {
      uint32_t acc[4] = {0, 0, 0, 0};
      const uint16_t* w = tx.weights.data() + tx.offset[x];
      const uint8_t* p = row + size_t(tx.first[x]) * ch;
      for (uint32_t i = 0; i < tx.count[x]; ++i, p += ch)
        for (uint32_t c = 0; c < ch; ++c) acc[c] += uint32_t(p[c]) * w[i];
      // acc / 2^14 * 2^8, rounded.
      for (uint32_t c = 0; c < ch; ++c) out[size_t(x) * ch + c] = static_cast<uint16_t>((acc[c] + (1u << 5)) >> 6);
    }
  }

  // Vertical pass.
  Pixels dst;
  dst.width = width;
  dst.height = height;
  dst.channels = src.channels;
  dst.data.resize(size_t(width) * height * ch);
  const size_t row_len = size_t(width) * ch;
  // Fits 32 bits: 65280 × 2^14 at most.
  std::vector<uint32_t> acc(row_len);
  // Whole rows are added up one after the other, so memory is read in order and not column by
  // column.
  for (uint32_t y = 0; y < height; ++y) {
    std::fill(acc.begin(), acc.end(), 0);
    const uint16_t* w = ty.weights.data() + ty.offset[y];
    for (uint32_t i = 0; i < ty.count[y]; ++i) {
      const uint16_t* row = mid.data() + size_t(ty.first[y] + i) * row_len;
      const uint32_t wi = w[i];
      for (size_t j = 0; j < row_len; ++j) acc[j] += row[j] * wi;
    }
    uint8_t* out = dst.data.data() + size_t(y) * row_len;
    // acc / 2^14 / 2^8, rounded.
    for (size_t j = 0; j < row_len; ++j) {
      // 22 bits are the 14 of the weights and the 8 added by the first pass; 2^21 is half a unit,
      // for rounding.
      const uint32_t v = (acc[j] + (1u << 21)) >> 22;
      out[j] = static_cast<uint8_t>(v > 255 ? 255 : v);
    }
  }
  return dst;
}

Pixels orient(Pixels image, int orientation) {
  // 1 is upright already, and values outside 1 to 8 are treated the same way.
  if (orientation < 2 || orientation > 8) return image;
  DecodedImage d;
  // The full size is set to the same values as the size, since these pixels count as a complete
  // image here.
  d.width = d.full_width = image.width;
  d.height = d.full_height = image.height;
  d.channels = image.channels;
  d.bits = 8;
  d.data = std::move(image.data);
  d = apply_orientation(std::move(d), orientation);
  // Width and height are taken back from the result, as a quarter turn swaps them.
  image.width = d.width;
  image.height = d.height;
  image.data = std::move(d.data);
  return image;
}

}  // namespace image_helpers::export_detail
