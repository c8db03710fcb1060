// bench_image_fit [count] [width] [height]
//
// Writes `count` JPEGs of width x height (default 4 of 6000 x 4000) with
// photo-like detail, then decodes each one and fits it into 500 x 500 on
// this one thread: once with DCT scaling, once with full decoding. When
// `vipsthumbnail` is on the PATH it thumbnails the same files into PNGs with
// VIPS_CONCURRENCY=1 for comparison, started once for all of them so that
// its start-up does not count. Prints images per second for each.
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "image_helpers/codec.hpp"
#include "image_helpers/image_helpers.hpp"

namespace fs = std::filesystem;
using namespace image_helpers;

namespace {

// Builds the picture from slow sine and cosine waves, an XOR pattern and per-pixel noise. The same
// size and seed always give the same noise sequence, and main passes the file's index as seed so
// that the files differ.
RgbImage detail_image(uint32_t w, uint32_t h, uint32_t seed) {
  RgbImage img{w, h, std::vector<uint8_t>(size_t(w) * h * 3)};
  uint32_t noise = seed * 2654435761u + 1;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      noise = noise * 1664525u + 1013904223u;
      const int n = int(noise >> 27);  // 0..31
      uint8_t* p = &img.pixels[(size_t(y) * w + x) * 3];
      // The wave spans 28 to 228, so adding up to 31 can reach 259 and needs the upper limit,
      // while no lower one is needed.
      p[0] = uint8_t(std::min(255, int(128 + 100 * std::sin(x * 0.003 + seed)) + n));
      p[1] = uint8_t(std::min(255, int(128 + 100 * std::cos(y * 0.004)) + n));
      p[2] = uint8_t(std::min(255, int((x ^ y) & 0xFF) / 2 + n));
    }
  }
  return img;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Asks the shell to look the program up without running it; the exit status is 0 only when it is
// found.
bool have_vips() { return std::system("command -v vipsthumbnail >/dev/null 2>&1") == 0; }

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 4;
  const uint32_t w = argc > 2 ? uint32_t(std::atoi(argv[2])) : 6000;
  const uint32_t h = argc > 3 ? uint32_t(std::atoi(argv[3])) : 4000;
  const fs::path dir = fs::temp_directory_path() / "korvel-bench-image";
  fs::create_directories(dir);
  std::vector<fs::path> files;
  for (int i = 0; i < count; ++i) {
    const fs::path p = dir /
                       ("large_" + std::to_string(w) + "x" + std::to_string(h) + "_" + std::to_string(i) + ".jpg");
    // Files from an earlier run are reused, since the name holds the size and index. After a
    // change to detail_image or the quality, the old files must be deleted by hand to take effect.
    if (!fs::exists(p)) {
      auto jpeg = encode_jpeg(detail_image(w, h, uint32_t(i)), 90);
      if (!jpeg) {
        std::fprintf(stderr, "cannot encode: %s\n", jpeg.error().display.c_str());
        return 1;
      }
      std::ofstream(p, std::ios::binary)
          .write(reinterpret_cast<const char*>(jpeg->data()), std::streamsize(jpeg->size()));
    }
    files.push_back(p);
  }
  std::printf("%d JPEGs of %u x %u, fitted into 500 x 500, one thread\n", count, w, h);

  for (const bool scaled : {true, false}) {
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& p : files) {
      // The empty hint asks for the full decode; the other pass names the 500 x 500 target.
      // Everything else in the two passes is the same, so their difference comes from the
      // decoding.
      DecodeHint hint{};
      if (scaled) hint = DecodeHint{500, 500};
      auto img = decode_file(p, ImageFormat::Jpeg, hint);
      if (!img) return 1;
      auto fitted = resize_and_rotate(std::move(img).value(), 500, 500);
      // The check expects the width to be the side that reaches 500, as when 6000 x 4000 becomes
      // 500 x 333. The arguments must therefore describe a picture at least as wide as it is high.
      if (!fitted || fitted->width != 500) return 1;
    }
    const double s = seconds_since(t0);
    std::printf("  %-28s %7.2f images/s (%.0f ms each)\n",
                scaled ? "korvel, DCT scaling:" : "korvel, full decode:", count / s, 1000 * s / count);
  }
  {
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& p : files) {
      auto t = get_image_thumbnail_base64(p, 500);
      if (!t) return 1;
    }
    const double s = seconds_since(t0);
    std::printf("  %-28s %7.2f images/s (%.0f ms each)\n", "korvel, thumbnail to PNG:", count / s, 1000 * s / count);
  }
  if (have_vips()) {
    const fs::path out = dir / "vips";
    // Thumbnails of an earlier run are cleared so that the tool starts with an empty output
    // folder.
    fs::remove_all(out);
    fs::create_directories(out);
    // The variable set in front applies to this one command and holds vipsthumbnail to a single
    // worker thread, like the passes above. The quotes keep paths with spaces in one piece.
    std::string cmd = "VIPS_CONCURRENCY=1 vipsthumbnail -s 500x500 -o '" + (out / "%s.png").string() + "'";
    for (const auto& p : files) cmd += " '" + p.string() + "'";
    const auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) return 1;
    const double s = seconds_since(t0);
    std::printf("  %-28s %7.2f images/s (%.0f ms each)\n", "vipsthumbnail to PNG:", count / s, 1000 * s / count);
  } else {
    // A missing tool only drops the comparison; the run still ends with 0.
    std::printf("  vipsthumbnail not found (Debian package libvips-tools): no comparison\n");
  }
  return 0;
}
