// Generated pictures with photo-like detail (smooth gradients and fine
// noise) that compress about as a camera JPEG does; written once into a
// cache folder and kept for later runs.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "image_helpers/encode.hpp"
#include "image_helpers/pixels.hpp"

namespace bench {

// Red follows a wave across the columns, green one down the rows, blue an XOR pattern, and all
// three share one noise value per pixel. The same size and seed give the same pixels.
inline image_helpers::RgbImage photo_like(uint32_t w, uint32_t h, uint32_t seed) {
  image_helpers::RgbImage img{w, h, std::vector<uint8_t>(size_t(w) * h * 3)};
  uint32_t noise = seed * 2654435761u + 1;
  std::vector<int> col(w);
  for (uint32_t x = 0; x < w; ++x) col[x] = int(128 + 100 * std::sin(x * 0.003 + seed));
  for (uint32_t y = 0; y < h; ++y) {
    const int row = int(128 + 100 * std::cos(y * 0.004 + seed * 0.5));
    uint8_t* p = &img.pixels[size_t(y) * w * 3];
    for (uint32_t x = 0; x < w; ++x, p += 3) {
      noise = noise * 1664525u + 1013904223u;
      // The top bits are taken because the low bits of a generator that wraps at a power of two
      // repeat after short periods.
      const int n = int(noise >> 28);  // 0..15
      // The waves stay within 28..228, so with noise the sum is at most 243.
      p[0] = uint8_t(std::min(255, col[x] + n));
      p[1] = uint8_t(std::min(255, row + n));
      // For x = 5 and y = 3 the XOR is 6, which gives 3 plus noise; the pattern itself ends at
      // 127.
      p[2] = uint8_t(std::min(255, int((x ^ y) & 0xFF) / 2 + n));
    }
  }
  return img;
}

// `count` files "<stem>_<i>.<jpg|png>" of w x h in `dir`, made on `threads`
// threads where missing; an empty list when one cannot be written.
inline std::vector<std::filesystem::path> photo_like_files(const std::filesystem::path& dir, const std::string& stem,
                                                           int count, uint32_t w, uint32_t h, bool png,
                                                           unsigned threads = 3) {
  namespace fs = std::filesystem;
  fs::create_directories(dir);
  std::vector<fs::path> files;
  for (int i = 0; i < count; ++i) files.push_back(dir / (stem + "_" + std::to_string(i) + (png ? ".png" : ".jpg")));
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    // The atomic increment hands each index to one thread, so no two threads write the same file.
    for (size_t i; (i = next++) < files.size();) {
      // A file is matched by name alone: another size needs another folder or stem.
      if (fs::exists(files[i])) continue;
      auto rgb = photo_like(w, h, uint32_t(i));
      // Only a starting value; either branch below replaces it.
      utils::Result<std::vector<uint8_t>> bytes = utils::Error::text("");
      if (png) {
        image_helpers::RgbaImage rgba{w, h, std::vector<uint8_t>(size_t(w) * h * 4)};
        for (size_t k = 0; k < size_t(w) * h; ++k) {
          std::copy_n(&rgb.pixels[k * 3], 3, &rgba.pixels[k * 4]);
          rgba.pixels[k * 4 + 3] = 255;
        }
        bytes = image_helpers::encode_png(rgba);
      } else {
        bytes = image_helpers::encode_jpeg(rgb, 90);
      }
      if (!bytes) {
        std::fprintf(stderr, "cannot encode %s: %s\n", files[i].c_str(), bytes.error().display.c_str());
        // This thread stops here while the others carry on; the list is dropped after they are
        // joined.
        failed = true;
        return;
      }
      // Writing under another name keeps a run interrupted here from leaving a partial file that
      // the exists check would later accept. The temporary stream closes at the end of its
      // statement, before the rename.
      const fs::path part = files[i].string() + ".part";
      std::ofstream(part, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes->data()), std::streamsize(bytes->size()));
      fs::rename(part, files[i]);
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < std::max(1u, threads); ++t) pool.emplace_back(work);
  // The threads use this function's locals by reference, so they must end before it returns.
  for (auto& t : pool) t.join();
  if (failed) return {};
  return files;
}

}  // namespace bench
