// Writes 8-bit RGB pixels as a 24-bit BMP file (a format the decoder reads
// without any library of the test's own).
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "image_helpers/codec.hpp"

namespace semantic_search {

// Builds the whole BMP in one string, a 54-byte header followed by the pixel rows, and writes it
// to disk in a single step; solid makes a one-colour image to feed it.
inline void write_bmp24(const std::filesystem::path& p, const image_helpers::RgbImage& img) {
  // Rows are padded to a multiple of 4 bytes: width 5 gives 15, rounded up to 16.
  const uint32_t row = (img.width * 3 + 3) / 4 * 4;
  const uint32_t data = row * img.height;
  std::string b(54, '\0');
  auto put32 = [&](std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
  };
  b[0] = 'B';
  b[1] = 'M';
  put32(2, 54 + data);
  put32(10, 54);
  put32(14, 40);
  put32(18, img.width);
  put32(22, img.height);
  b[26] = 1;
  b[28] = 24;
  put32(34, data);
  // A positive height in the header means the bottom row comes first. Testing before the decrement
  // keeps the unsigned y from wrapping at 0.
  for (uint32_t y = img.height; y-- > 0;) {
    std::string line(row, '\0');
    for (uint32_t x = 0; x < img.width; ++x) {
      const uint8_t* px = img.pixels.data() + (std::size_t(y) * img.width + x) * 3;
      // BMP stores blue, green, red, so the RGB bytes are swapped.
      line[x * 3] = static_cast<char>(px[2]);
      line[x * 3 + 1] = static_cast<char>(px[1]);
      line[x * 3 + 2] = static_cast<char>(px[0]);
    }
    b += line;
  }
  std::ofstream(p, std::ios::binary) << b;
}

inline image_helpers::RgbImage solid(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t bl) {
  image_helpers::RgbImage img;
  img.width = w;
  img.height = h;
  img.pixels.resize(std::size_t(w) * h * 3);
  for (std::size_t i = 0; i < std::size_t(w) * h; ++i) {
    img.pixels[i * 3] = r;
    img.pixels[i * 3 + 1] = g;
    img.pixels[i * 3 + 2] = bl;
  }
  return img;
}

}  // namespace semantic_search
