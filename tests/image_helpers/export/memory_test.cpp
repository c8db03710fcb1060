// What an export takes at its peak, measured as this process's peak
// resident memory (reset before each measure): the largest camera images
// stay under 1.5 GB, and images exported at once share a memory budget.
// The bounds are far from the figures expected, and nothing is timed.
#include <gtest/gtest.h>

#include <malloc.h>
#include <tiffio.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "export_test_support.hpp"
#include "image_fixtures.hpp"
#include "image_helpers/encode.hpp"
#include "image_helpers/export.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using export_testing::image_of;
using testing_support::TempDir;

long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string k;
  while (in >> k) {
    if (k == key) {
      long kib = 0;
      in >> kib;
      return kib;
    }
  }
  return -1;
}

// The growth of the peak resident memory while `work` runs, in MiB.
template <class F>
double peak_growth_mib(F work) {
  const long before = status_kib("VmRSS:");
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  work();
  return double(status_kib("VmHWM:") - before) / 1024.0;
}

std::string messages(const std::vector<image_helpers::ExportError>& errors) {
  std::string s;
  for (const auto& e : errors) s += e.error_message + "\n";
  return s;
}

// The width and height in a JPEG's frame header.
std::pair<uint32_t, uint32_t> jpeg_size(const fs::path& p) {
  const std::string b = testing_support::read_file(p);
  for (size_t i = 2; i + 9 < b.size();) {
    const auto m = uint8_t(b[i + 1]);
    const size_t len = size_t(uint8_t(b[i + 2])) << 8 | uint8_t(b[i + 3]);
    if (m == 0xC0 || m == 0xC1 || m == 0xC2) {
      return {uint32_t(uint8_t(b[i + 7])) << 8 | uint8_t(b[i + 8]),
              uint32_t(uint8_t(b[i + 5])) << 8 | uint8_t(b[i + 6])};
    }
    i += 2 + len;
  }
  return {0, 0};
}

// A 16-bit RGB TIFF of smooth gradients, deflate with the predictor: a
// 150-megapixel image of 900 MB of samples in a small file.
void write_tiff16(const fs::path& p, uint32_t w, uint32_t h) {
  TIFF* t = TIFFOpen(p.c_str(), "w8");
  ASSERT_TRUE(t);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  TIFFSetField(t, TIFFTAG_ZIPQUALITY, 1);
  TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16);
  std::vector<uint16_t> row(size_t(w) * 3);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      row[x * 3] = uint16_t(uint64_t(x) * 65535 / w);
      row[x * 3 + 1] = uint16_t(uint64_t(y) * 65535 / h);
      row[x * 3 + 2] = 40000;
    }
    ASSERT_GE(TIFFWriteScanline(t, row.data(), y, 0), 0);
  }
  TIFFClose(t);
}

// The largest camera files: a 150-megapixel 16-bit TIFF from a medium
// format back exports at full size under 1.5 GiB, its samples never held
// whole in 16 bits nor copied on the way to the encoder.
TEST(ExportMemory, A150MegapixelSixteenBitTiffStaysUnderOneAndAHalfGigabytes) {
  TempDir dir;
  const uint32_t w = 14204, h = 10652;
  const fs::path photo = dir / "shoot/IQ4.tiff", out = dir / "out";
  fs::create_directories(photo.parent_path());
  write_tiff16(photo, w, h);
  ASSERT_LT(fs::file_size(photo), 200u << 20) << "kept small on disk";
  std::vector<image_helpers::ExportError> errors;
  const double peak = peak_growth_mib([&] {
    errors = export_testing::run({image_of(photo)}, {{"exportLocation", {{"folderPath", out.string()}}},
                                                     {"fileSettings", {{"imageFormat", "jpeg"}}}});
  });
  ASSERT_TRUE(errors.empty()) << messages(errors);
  EXPECT_EQ(jpeg_size(out / "IQ4.jpeg"), std::make_pair(w, h));
  EXPECT_LT(peak, 1536) << "MiB at the peak of the export";
  // Far less than the 16-bit samples alone would take: they were never
  // all held, nor their 8-bit pixels copied for the encoder.
  EXPECT_LT(peak, double(w) * h * 6 / (1 << 20)) << "MiB at the peak of the export";
}

// A raw file is developed with what LibRaw itself needs at its peak (the
// sensor data and its four 16-bit samples a pixel, 10 bytes a pixel in
// all, and the demosaic's own buffers) and little more: the file's bytes go once unpacked, the sensor data
// once developed, and the 8-bit output is written over the developed image
// rather than beside it (18 bytes a pixel when all of them were held).
TEST(ExportMemory, ARawFileTakesLittleMoreThanItsDevelopment) {
  TempDir dir;
  const uint32_t w = 6000, h = 4000;
  // Upright, and shot in portrait (turned while it is written out).
  for (const int orientation : {1, 6}) {
    SCOPED_TRACE("orientation " + std::to_string(orientation));
    const std::string name = "back" + std::to_string(orientation);
    const fs::path photo = dir / "shoot" / (name + ".dng"), out = dir / "out";
    fs::create_directories(photo.parent_path());
    fixtures::write_sensor_dng(photo, w, h, orientation);
    std::vector<image_helpers::ExportError> errors;
    const double peak = peak_growth_mib([&] {
      errors = export_testing::run({image_of(photo)}, {{"exportLocation", {{"folderPath", out.string()}}},
                                                       {"fileSettings", {{"imageFormat", "jpeg"}}}});
    });
    ASSERT_TRUE(errors.empty()) << messages(errors);
    const auto size = jpeg_size(out / (name + ".jpeg"));
    EXPECT_GE(std::max(size.first, size.second), w - 16);
    EXPECT_GE(std::min(size.first, size.second), h - 16);
    const double mib_per_pixel = 1.0 / (1 << 20);
    EXPECT_LT(peak, double(w) * h * 14 * mib_per_pixel) << "MiB at the peak";
  }
}

// Exports running at once wait for the memory their images take: with a
// budget that holds one image, four exported on four threads take about
// what one takes, not four times as much. An image larger than the whole
// budget still runs (alone).
TEST(ExportMemory, ImagesExportedAtOnceShareTheBudget) {
  // One heap for all threads, as the program sets it: what one worker
  // freed is what the next one takes.
  mallopt(M_ARENA_MAX, 1);
  TempDir dir;
  fs::create_directories(dir / "shoot");
  std::vector<db::Image> images;
  for (int i = 0; i < 4; ++i) {
    const fs::path p = dir / "shoot" / ("IMG_" + std::to_string(i) + ".jpg");
    image_helpers::RgbImage img{4000, 3000, std::vector<uint8_t>(size_t(4000) * 3000 * 3)};
    uint32_t r = uint32_t(i + 1) * 2654435761u;
    for (auto& v : img.pixels) v = uint8_t((r = r * 1664525u + 1013904223u) >> 24);
    testing_support::write_file(p,
                                std::string(reinterpret_cast<const char*>(image_helpers::encode_jpeg(img, 80)->data()),
                                            image_helpers::encode_jpeg(img, 80)->size()));
    images.push_back(image_of(p, i + 1));
  }
  const uint64_t budget = image_helpers::export_memory_budget();
  EXPECT_GE(budget, uint64_t(1) << 30);
  EXPECT_LE(budget, uint64_t(6) << 30);
  const auto settings = export_testing::settings(
      {{"exportLocation",
        {{"folderPath", (dir / "out").string()}, {"existingFileAction", "overwrite_without_warning"}}},
       {"fileSettings", {{"imageFormat", "png"}}}});
  std::vector<image_helpers::ExportError> errors;
  const double one = peak_growth_mib([&] { errors = image_helpers::export_images({images[0]}, settings, {}, 1); });
  ASSERT_TRUE(errors.empty()) << messages(errors);
  image_helpers::set_export_memory_budget(1);
  const double four = peak_growth_mib([&] { errors = image_helpers::export_images(images, settings, {}, 4); });
  image_helpers::set_export_memory_budget(budget);
  ASSERT_TRUE(errors.empty()) << messages(errors);
  EXPECT_EQ(export_testing::listing(dir / "out").size(), 4u);
  EXPECT_GT(one, 40) << "MiB: the measure sees an image's pixels";
  EXPECT_LT(four, one * 1.8) << "MiB for four images against " << one << " MiB for one";
}

}  // namespace
