// Pixel work on decoded images: conversion to 8-bit RGB and RGBA, fitting
// into a box, nearest-neighbour resampling and EXIF orientation.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "image_helpers/decode.hpp"

namespace image_helpers {

// 8-bit pixels, three (RGB) or four (RGBA) bytes each, rows from the top.
struct RgbImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;
};
struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;
};

// The size that fits (w, h) into the box without enlarging: a limit of 0
// leaves that side unlimited; sides are rounded half away from zero and
// raised to at least 1.
void fit_size(uint32_t w, uint32_t h, uint32_t max_w, uint32_t max_h, uint32_t& out_w, uint32_t& out_h);

// Alpha is dropped: colours stay as they are, transparent or not.
RgbImage to_rgb8(const DecodedImage& image);
// Alpha is composited over white, for outputs without transparency (JPEG).
RgbImage to_rgb8_over_white(const DecodedImage& image);
RgbaImage to_rgba8(const DecodedImage& image);

// Nearest-neighbour resampling; none when the source has a zero side or
// its buffer does not match its size.
std::optional<RgbaImage> resample_nearest(const RgbaImage& src, uint32_t width, uint32_t height);

// The same pixels as resample_nearest(to_rgba8(image), width, height), with
// only the sampled pixels converted: no full-size RGBA copy is made.
std::optional<RgbaImage> fit_nearest_rgba(const DecodedImage& image, uint32_t width, uint32_t height);

// Turns pixels upright by an EXIF orientation value (1 to 8; anything else
// leaves them as they are).
DecodedImage apply_orientation(DecodedImage image, int orientation);
RgbaImage apply_orientation(RgbaImage image, int orientation);

}  // namespace image_helpers
