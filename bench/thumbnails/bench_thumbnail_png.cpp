// bench_thumbnail_png [folder...] [--rounds N]
//
// The size and the time of a thumbnail's PNG for photographs: every image
// file of the folders (tests/fixtures/photos/jpg by default) is decoded and
// fitted into 500 x 500 as the thumbnail service does, then encoded with
// each candidate setting, the candidates taking turns `rounds` times (5 by
// default) so that all meet the same load. For each: the mean bytes of the
// thumbnail's base64 text, the median encoding time per thumbnail, and
// the ratio of both to the reference, the earlier form (four channels,
// Paeth, run-length deflate at level 1), measured in the same run.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <png.h>
#include <zlib.h>

#include "image_helpers/decode.hpp"
#include "image_helpers/encode.hpp"
#include "image_helpers/image_helpers.hpp"
#include "utils/base64.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Candidate {
  std::string name;
  image_helpers::PngSettings settings;
  bool keep_alpha = false;  // the reference: every image as four channels
};

// An image that the encoder takes as having transparency, so that it keeps
// four channels (the earlier form): one pixel's alpha set just below 255.
image_helpers::RgbaImage with_alpha(image_helpers::RgbaImage image) {
  image.pixels[3] = 254;
  return image;
}

long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> folders;
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else folders.emplace_back(argv[i]);
  }
  if (folders.empty()) folders.emplace_back(fs::path(KORVEL_SOURCE_DIR) / "tests/fixtures/photos/jpg");

  std::vector<image_helpers::RgbaImage> thumbs;
  for (const auto& folder : folders) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(folder))
      if (e.is_regular_file() && image_helpers::is_image_file(e.path())) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      auto format = image_helpers::format_from_extension(f);
      if (!format) continue;
      auto decoded = image_helpers::decode_file(f, *format, {500, 500});
      if (!decoded) continue;
      const int orientation = decoded->orientation;
      auto fitted = image_helpers::resize_and_rotate(std::move(decoded).value(), 500, 500);
      if (!fitted) continue;
      thumbs.push_back(image_helpers::apply_orientation(std::move(fitted).value(), orientation));
    }
  }
  if (thumbs.empty()) {
    std::fprintf(stderr, "no image files in the folders given\n");
    return 1;
  }
  size_t pixels = 0;
  for (const auto& t : thumbs) pixels += size_t(t.width) * t.height;
  std::printf("%zu thumbnails, %.0f pixels each on average, %d rounds\n", thumbs.size(),
              double(pixels) / double(thumbs.size()), rounds);

  const auto fast = image_helpers::png_settings(image_helpers::PngCompression::Fast);
  std::vector<Candidate> candidates = {
      {"reference: RGBA, Paeth, RLE, level 1", {1, PNG_FILTER_PAETH, Z_RLE}, true},
      {"RGB, Paeth, RLE, level 1", {1, PNG_FILTER_PAETH, Z_RLE}},
      {"RGB, Paeth, default, level 1", {1, PNG_FILTER_PAETH, -1}},
      {"RGB, Paeth, default, level 3", {3, PNG_FILTER_PAETH, -1}},
      {"RGB, Paeth, default, level 6", {6, PNG_FILTER_PAETH, -1}},
      {"RGB, adaptive, default, level 3", {3, -1, -1}},
      {"RGB, adaptive, default, level 6", {6, -1, -1}},
      {"RGB, adaptive, default, level 9", {9, -1, -1}},
      {"RGB, Up, default, level 3", {3, PNG_FILTER_UP, -1}},
      {"RGB, Paeth, filtered, level 3", {3, PNG_FILTER_PAETH, Z_FILTERED}},
      {"ours (Fast)", fast},
  };
  std::vector<std::vector<double>> times(candidates.size());
  std::vector<double> bytes(candidates.size(), 0);
  for (int r = 0; r < rounds; ++r) {
    for (size_t c = 0; c < candidates.size(); ++c) {
      size_t total = 0;
      const auto start = Clock::now();
      for (const auto& t : thumbs) {
        auto png = candidates[c].keep_alpha ? image_helpers::encode_png(with_alpha(t), candidates[c].settings)
                                            : image_helpers::encode_png(t, candidates[c].settings);
        if (!png) {
          std::fprintf(stderr, "%s: %s\n", candidates[c].name.c_str(), png.error().display.c_str());
          return 1;
        }
        total += utils::base64_encode(png->data(), png->size()).size();
      }
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      times[c].push_back(seconds / double(thumbs.size()));
      bytes[c] = double(total) / double(thumbs.size());
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double ref_time = median(times[0]), ref_bytes = bytes[0];
  std::printf("%-40s %12s %10s %12s %10s\n", "setting", "base64 B", "x ref", "ms/thumb", "x ref");
  for (size_t c = 0; c < candidates.size(); ++c) {
    const double t = median(times[c]);
    std::printf("%-40s %12.0f %10.3f %12.3f %10.3f\n", candidates[c].name.c_str(), bytes[c], bytes[c] / ref_bytes,
                t * 1e3, t / ref_time);
  }
  std::printf("peak RSS %ld KiB (one process: the reference runs in it)\n", peak_rss_kib());
  return 0;
}
