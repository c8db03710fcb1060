// Small image files written by the tests themselves, in every format the
// pipeline reads, with a pattern whose corners show the orientation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "image_helpers/codec.hpp"

namespace fixtures {

namespace fs = std::filesystem;
using image_helpers::RgbImage;

struct Rgb {
  int r, g, b;
};
constexpr Rgb kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kWhite{255, 255, 255};

// Quadrants: top left red, top right green, bottom left blue, bottom right
// white.
RgbImage quadrants(uint32_t w, uint32_t h);

// An EXIF block ("Exif\0\0" and a little-endian TIFF structure) holding
// only the orientation tag.
std::string exif_block(int orientation);

void write_jpeg(const fs::path& p, const RgbImage& img, int orientation = 0);
void write_png(const fs::path& p, const RgbImage& img, bool alpha = false, bool sixteen_bit = false);
void write_bmp(const fs::path& p, const RgbImage& img, int bits = 24);
void write_gif(const fs::path& p, const RgbImage& img);
void write_ico(const fs::path& p, const RgbImage& img, bool png_entry);
void write_tiff(const fs::path& p, const RgbImage& img, int orientation = 1);
void write_webp(const fs::path& p, const RgbImage& img, int orientation = 0);
void write_heif(const fs::path& p, const RgbImage& img, bool avif);
// A DNG-like TIFF: a small CFA raw image and, when `preview` is given, a
// JPEG preview in a second directory; the orientation tag in the first.
void write_dng(const fs::path& p, const RgbImage* preview, int orientation = 1);
// An uncompressed 16-bit CFA DNG of w × h sensor pixels that all differ
// from their neighbours, with the orientation tag.
void write_sensor_dng(const fs::path& p, uint32_t w, uint32_t h, int orientation = 1);

// Writes the image in the format the file name's extension names.
void write_any(const fs::path& p, const RgbImage& img);

// The colour at the centre of a quadrant (0 top left, 1 top right, 2 bottom
// left, 3 bottom right) of 8-bit pixels with `channels` bytes each.
Rgb quadrant_colour(const std::vector<uint8_t>& pixels, uint32_t w, uint32_t h, int channels, int quadrant);
bool near(Rgb a, Rgb b, int tolerance = 40);

// Decodes a base64 text (standard alphabet, padded).
std::vector<uint8_t> base64_decode(const std::string& text);

}  // namespace fixtures
