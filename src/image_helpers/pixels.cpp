// Pixel work: conversion between layouts, fitting, nearest-neighbour
// resampling and orientation.
#include "image_helpers/pixels.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace image_helpers {

// Scales both sides by one factor, so the proportions hold. A limit of 0 leaves that side free,
// and an image already inside the box keeps its size, so the factor used is always below 1. For
// example, 4000 by 3000 into 1000 by 0 gives the factor 0.25 and the result 1000 by 750.
void fit_size(uint32_t w, uint32_t h, uint32_t max_w, uint32_t max_h, uint32_t& out_w, uint32_t& out_h) {
  out_w = w;
  out_h = h;
  const bool within = (max_w == 0 || w <= max_w) && (max_h == 0 || h <= max_h);
  if (within) return;
  float s = 0;
  bool have = false;
  if (max_w != 0) {
    s = float(max_w) / float(w);
    have = true;
  }
  if (max_h != 0) {
    const float sh = float(max_h) / float(h);
    // The smaller factor wins, so the side that overshoots its limit the most decides and the
    // other side fits as well.
    s = have ? std::min(s, sh) : sh;
  }
  auto side = [s](uint32_t v) -> uint32_t {
    const float r = std::round(float(v) * s);
    uint32_t out;
    // The range is tested before the cast because converting a NaN, negative or too large float to
    // an unsigned integer is undefined. 4294967296.0f is 2 to the power 32, the first value that
    // no longer fits.
    if (std::isnan(r) || r <= 0) out = 0;
    else if (r >= 4294967296.0f) out = 0xFFFFFFFFu;
    else out = static_cast<uint32_t>(r);
    // A very thin image must not lose a side: 6000 by 10 into 100 by 100 rounds the height 0.17 to
    // 0, which becomes 1 here. resample_nearest and fit_nearest_rgba refuse a size of 0.
    return out < 1 ? 1 : out;
  };
  out_w = side(w);
  out_h = side(h);
}

namespace {

// Rounds to the nearest 8-bit value, as 32767 is half the divisor: 65535 gives 255 and 32768 gives
// 128. The product needs the 32-bit type.
inline uint8_t to8(uint16_t v) { return static_cast<uint8_t>((uint32_t(v) * 255 + 32767) / 65535); }

// Calls f with the row-major pixel index and 8-bit colour and alpha, whatever the source layout:
// grey is repeated into all three colours, and missing alpha counts as 255. It checks nothing
// itself, so buffer_matches must have passed first; px has room for four channels only.
template <class F>
void for_each_pixel8(const DecodedImage& img, F f) {
  const size_t n = size_t(img.width) * img.height;
  const size_t ch = img.channels;
  uint8_t px[4];
  for (size_t i = 0; i < n; ++i) {
    for (size_t c = 0; c < ch; ++c) {
      px[c] = img.bits == 16 ? to8(img.data16[i * ch + c]) : img.data[i * ch + c];
    }
    uint8_t r, g, b, a = 255;
    switch (ch) {
      case 1: r = g = b = px[0]; break;
      case 2:
        r = g = b = px[0];
        a = px[1];
        break;
      case 3:
        r = px[0];
        g = px[1];
        b = px[2];
        break;
      default:
        r = px[0];
        g = px[1];
        b = px[2];
        a = px[3];
        break;
    }
    f(i, r, g, b, a);
  }
}

// The guard for all direct indexing below: 1 to 4 channels, and exactly as many samples as the
// size calls for. Only a depth of 16 selects data16; any other value is read from data.
bool buffer_matches(const DecodedImage& img) {
  const size_t need = size_t(img.width) * img.height * img.channels;
  return img.channels >= 1 && img.channels <= 4 && (img.bits == 16 ? img.data16.size() : img.data.size()) == need;
}

}  // namespace

namespace {

// The set-up that the conversions share: an empty image for a buffer that
// does not match its size, else `Channels` bytes a pixel that `put` writes
// from each source pixel.
template <class Out, size_t Channels, class Put>
Out convert_pixels(const DecodedImage& image, Put put) {
  Out out;
  if (!buffer_matches(image)) return out;
  out.width = image.width;
  out.height = image.height;
  out.pixels.resize(size_t(image.width) * image.height * Channels);
  uint8_t* p = out.pixels.data();
  for_each_pixel8(image, [p, &put](size_t i, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    put(p + i * Channels, r, g, b, a);
  });
  return out;
}

}  // namespace

// Alpha is dropped, not blended, so a transparent pixel shows whatever colour is stored under it.
// Use to_rgb8_over_white where transparency should turn white.
RgbImage to_rgb8(const DecodedImage& image) {
  return convert_pixels<RgbImage, 3>(image, [](uint8_t* px, uint8_t r, uint8_t g, uint8_t b, uint8_t) {
    px[0] = r;
    px[1] = g;
    px[2] = b;
  });
}

RgbImage to_rgb8_over_white(const DecodedImage& image) {
  return convert_pixels<RgbImage, 3>(image, [](uint8_t* px, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    // White's share of the blend, still multiplied by 255 so that each channel is divided and
    // rounded just once. Black with alpha 128 gives (0 + 32385 + 127) / 255 = 127; alpha 0 gives
    // 255 for any colour.
    const uint32_t white = 255u * (255u - a);
    px[0] = uint8_t((r * a + white + 127) / 255);
    px[1] = uint8_t((g * a + white + 127) / 255);
    px[2] = uint8_t((b * a + white + 127) / 255);
  });
}

RgbaImage to_rgba8(const DecodedImage& image) {
  return convert_pixels<RgbaImage, 4>(image, [](uint8_t* px, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    px[0] = r;
    px[1] = g;
    px[2] = b;
    px[3] = a;
  });
}

// Gives nothing for a zero side or a pixel buffer of the wrong length; an equal size returns a
// plain copy.
std::optional<RgbaImage> resample_nearest(const RgbaImage& src, uint32_t width, uint32_t height) {
  if (src.width == 0 || src.height == 0 || width == 0 || height == 0) return std::nullopt;
  if (src.pixels.size() != size_t(src.width) * src.height * 4) return std::nullopt;
  if (width == src.width && height == src.height) return src;
  RgbaImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(size_t(width) * height * 4);
  // The source column depends on x alone, so it is worked out once here and reused for every row.
  std::vector<uint32_t> xs(width);
  for (uint32_t x = 0; x < width; ++x) {
    // Sample at the centre of each target pixel.
    uint64_t sx = (uint64_t(2 * uint64_t(x) + 1) * src.width) / (2 * uint64_t(width));
    // Going from 4 columns to 2 picks columns 1 and 3; going from 2 to 4 picks 0, 0, 1, 1.
    xs[x] = static_cast<uint32_t>(std::min<uint64_t>(sx, src.width - 1));
  }
  for (uint32_t y = 0; y < height; ++y) {
    uint64_t sy = (uint64_t(2 * uint64_t(y) + 1) * src.height) / (2 * uint64_t(height));
    sy = std::min<uint64_t>(sy, src.height - 1);
    const uint8_t* row = src.pixels.data() + sy * src.width * 4;
    uint8_t* dst = out.pixels.data() + size_t(y) * width * 4;
    for (uint32_t x = 0; x < width; ++x) std::memcpy(dst + size_t(x) * 4, row + size_t(xs[x]) * 4, 4);
  }
  return out;
}

// Gives the same pixels as to_rgba8 followed by resample_nearest, but converts only the pixels
// that are sampled and needs no full-size RGBA copy. The sampling formula must stay the same in
// both functions for that to hold.
std::optional<RgbaImage> fit_nearest_rgba(const DecodedImage& image, uint32_t width, uint32_t height) {
  if (image.width == 0 || image.height == 0 || width == 0 || height == 0) return std::nullopt;
  if (!buffer_matches(image)) return std::nullopt;
  RgbaImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(size_t(width) * height * 4);
  // Source columns and rows as resample_nearest picks them; the identity
  // when the sizes are equal.
  auto pick = [](uint32_t i, uint32_t from, uint32_t to) -> uint32_t {
    if (from == to) return i;
    const uint64_t s = (uint64_t(2 * uint64_t(i) + 1) * from) / (2 * uint64_t(to));
    return static_cast<uint32_t>(std::min<uint64_t>(s, from - 1));
  };
  std::vector<uint32_t> xs(width);
  for (uint32_t x = 0; x < width; ++x) xs[x] = pick(x, image.width, width);
  const size_t ch = image.channels;
  for (uint32_t y = 0; y < height; ++y) {
    // Counted in pixels, not samples; each branch below multiplies by its own channel count.
    const size_t row = size_t(pick(y, image.height, height)) * image.width;
    uint8_t* dst = out.pixels.data() + size_t(y) * width * 4;
    // A shortcut for 8-bit RGB that skips the per-pixel channel switch; the general path below
    // would give the same result.
    if (image.bits != 16 && ch == 3) {
      const uint8_t* src = image.data.data() + row * 3;
      for (uint32_t x = 0; x < width; ++x, dst += 4) {
        const uint8_t* p = src + size_t(xs[x]) * 3;
        dst[0] = p[0];
        dst[1] = p[1];
        dst[2] = p[2];
        dst[3] = 255;
      }
      continue;
    }
    for (uint32_t x = 0; x < width; ++x, dst += 4) {
      const size_t at = (row + xs[x]) * ch;
      uint8_t px[4];
      for (size_t c = 0; c < ch; ++c) px[c] = image.bits == 16 ? to8(image.data16[at + c]) : image.data[at + c];
      switch (ch) {
        case 1:
          dst[0] = dst[1] = dst[2] = px[0];
          dst[3] = 255;
          break;
        case 2:
          dst[0] = dst[1] = dst[2] = px[0];
          dst[3] = px[1];
          break;
        case 3:
          dst[0] = px[0];
          dst[1] = px[1];
          dst[2] = px[2];
          dst[3] = 255;
          break;
        default: std::memcpy(dst, px, 4); break;
      }
    }
  }
  return out;
}

namespace {

// Moves pixels of `cpp` samples each into the upright position for an
// EXIF orientation; swaps width and height for 5 to 8.
template <class T>
std::vector<T> orient_samples(const std::vector<T>& src, uint32_t& w, uint32_t& h, size_t cpp, int orientation) {
  // w and h are both input and output, so the stored size is kept in W and H for the index
  // arithmetic.
  const uint32_t W = w, H = h;
  const bool swap = orientation >= 5;
  const uint32_t ow = swap ? H : W, oh = swap ? W : H;
  std::vector<T> out(src.size());
  // Walks the upright image and looks up the stored pixel for each place, so every output pixel is
  // written exactly once.
  for (uint32_t oy = 0; oy < oh; ++oy) {
    for (uint32_t ox = 0; ox < ow; ++ox) {
      uint32_t sx, sy;
      switch (orientation) {
        case 2:
          sx = W - 1 - ox;
          sy = oy;
          break;
        case 3:
          sx = W - 1 - ox;
          sy = H - 1 - oy;
          break;
        case 4:
          sx = ox;
          sy = H - 1 - oy;
          break;
        case 5:
          sx = oy;
          sy = ox;
          break;
        // A quarter turn clockwise: the output's top left pixel comes from the stored bottom left,
        // sx = 0 and sy = H - 1. A 4 by 2 image becomes 2 by 4.
        case 6:
          sx = oy;
          sy = H - 1 - ox;
          break;
        case 7:
          sx = W - 1 - oy;
          sy = H - 1 - ox;
          break;
        // A quarter turn anticlockwise: the output's top left pixel comes from the stored top
        // right.
        case 8:
          sx = W - 1 - oy;
          sy = ox;
          break;
        default:
          sx = ox;
          sy = oy;
          break;
      }
      std::memcpy(&out[(size_t(oy) * ow + ox) * cpp], &src[(size_t(sy) * W + sx) * cpp], cpp * sizeof(T));
    }
  }
  w = ow;
  h = oh;
  return out;
}

}  // namespace

// Goes by the argument, not by the image's own orientation field. Values outside 2 to 8, or a
// buffer that does not match its size, return the image untouched, with that field as it was.
DecodedImage apply_orientation(DecodedImage image, int orientation) {
  if (orientation < 2 || orientation > 8 || !buffer_matches(image)) return image;
  uint32_t w = image.width, h = image.height;
  if (image.bits == 16) {
    image.data16 = orient_samples(image.data16, w, h, image.channels, orientation);
  } else {
    image.data = orient_samples(image.data, w, h, image.channels, orientation);
  }
  image.width = w;
  image.height = h;
  // orient_samples knows only the decoded size, so the full size has to be turned here to keep its
  // sides matched with width and height.
  if (orientation >= 5) std::swap(image.full_width, image.full_height);
  // The pixels are now upright; a later step that goes by this field must not turn them again.
  image.orientation = 1;
  return image;
}

RgbaImage apply_orientation(RgbaImage image, int orientation) {
  if (orientation < 2 || orientation > 8 || image.pixels.size() != size_t(image.width) * image.height * 4) {
    return image;
  }
  // Width and height are passed by reference and come back swapped for orientations 5 to 8.
  image.pixels = orient_samples(image.pixels, image.width, image.height, 4, orientation);
  return image;
}

}  // namespace image_helpers
