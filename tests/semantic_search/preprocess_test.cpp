// Image preprocessing: decoded files to the model's [3, 224, 224] input.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "bmp_writer.hpp"
#include "image_helpers/encode.hpp"
#include "image_helpers/image_helpers.hpp"
#include "semantic_search/preprocess.hpp"
#include "support/test_support.hpp"

namespace semantic_search {
namespace {

float at(const Tensor& t, int c, int y, int x) { return t.f32()[(c * 224 + y) * 224 + x]; }
float byte_value(int v) { return float(v * (2.0 / 255.0) - 1.0); }

TEST(Preprocess, SolidImagesMapToTheEndsOfTheRange) {
  testing_support::TempDir dir;
  struct Case {
    uint32_t w, h;
    uint8_t v;
    float want;
  } cases[] = {{300, 200, 0, -1.0f}, {100, 640, 255, 1.0f}, {224, 224, 255, 1.0f}, {1, 1, 0, -1.0f}};
  for (const auto& c : cases) {
    auto p = dir / ("solid" + std::to_string(c.w) + "x" + std::to_string(c.h) + ".bmp");
    write_bmp24(p, solid(c.w, c.h, c.v, c.v, c.v));
    auto t = load_image(p.string());
    ASSERT_TRUE(t.ok()) << t.error().display;
    ASSERT_EQ(t->shape(), (std::vector<int64_t>{3, 224, 224}));
    auto v = *t->to_vec_f32();
    for (float x : v) ASSERT_EQ(x, c.want) << c.w << "x" << c.h;
  }
}

TEST(Preprocess, ExactHalvingKeepsEverythingAndChannelOrder) {
  // 448 x 448 quadrants (red, green / blue, white) scale to 224 x 224 with
  // nothing cut away; the centre of each quadrant keeps its colour.
  image_helpers::RgbImage img = solid(448, 448, 0, 0, 0);
  for (uint32_t y = 0; y < 448; ++y)
    for (uint32_t x = 0; x < 448; ++x) {
      uint8_t* px = img.pixels.data() + (y * 448 + x) * 3;
      int q = (y >= 224) * 2 + (x >= 224);
      const uint8_t colours[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
      std::copy(colours[q], colours[q] + 3, px);
    }
  testing_support::TempDir dir;
  write_bmp24(dir / "quadrants.bmp", img);
  auto t = load_image((dir / "quadrants.bmp").string());
  ASSERT_TRUE(t.ok());
  const int want[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
  const int centres[4][2] = {{56, 56}, {56, 168}, {168, 56}, {168, 168}};  // (y, x)
  for (int q = 0; q < 4; ++q)
    for (int c = 0; c < 3; ++c) EXPECT_EQ(at(*t, c, centres[q][0], centres[q][1]), byte_value(want[q][c])) << q;
  // The outermost rows and columns are still the quadrants' own colours:
  // nothing was cropped.
  EXPECT_EQ(at(*t, 0, 0, 0), 1.0f);
  EXPECT_EQ(at(*t, 2, 223, 0), 1.0f);
  EXPECT_EQ(at(*t, 1, 0, 223), 1.0f);
}

TEST(Preprocess, WideImageLosesItsSides) {
  // 2000 x 1000: scaled to 448 x 224, the centre 224 columns kept, so the
  // coloured bands in the outer quarters are cut away.
  image_helpers::RgbImage img = solid(2000, 1000, 0, 128, 0);
  for (uint32_t y = 0; y < 1000; ++y)
    for (uint32_t x = 0; x < 2000; ++x)
      if (x < 450 || x >= 1550) {
        uint8_t* px = img.pixels.data() + (y * 2000 + x) * 3;
        px[0] = 255;
        px[1] = 0;
      }
  testing_support::TempDir dir;
  write_bmp24(dir / "wide.bmp", img);
  auto t = load_image((dir / "wide.bmp").string());
  ASSERT_TRUE(t.ok());
  for (int y = 0; y < 224; y += 7)
    for (int x = 0; x < 224; ++x) {
      ASSERT_EQ(at(*t, 0, y, x), -1.0f) << y << "," << x;
      ASSERT_EQ(at(*t, 1, y, x), byte_value(128)) << y << "," << x;
    }
}

TEST(Preprocess, UndecodableFilesNameTheCause) {
  testing_support::TempDir dir;
  testing_support::write_file(dir / "scan.tiff", "II*\0");
  testing_support::write_file(dir / "broken.bmp", "BM not really");
  struct Case {
    std::string file, part;
  } cases[] = {
      {"scan.tiff", "Unsupported image format"},
      {"broken.bmp", ""},
      {"missing.png", ""},
  };
  for (const auto& c : cases) {
    auto t = load_image((dir / c.file).string());
    ASSERT_FALSE(t.ok()) << c.file;
    EXPECT_EQ(t.error().display.rfind("Error loading image for embedding: ", 0), 0u) << t.error().display;
    EXPECT_NE(t.error().display.find(c.part), std::string::npos) << t.error().display;
  }
}

// A camera-sized JPEG is decoded at a reduced scale: what the model gets
// must still be the centre square of the whole picture, as from a decode at
// full size.
TEST(Preprocess, LargeJpegDecodedSmallerGivesTheSameSquare) {
  // 3000 x 2000 with red bands in the outer sixths, a blue top-left
  // quadrant of the kept square and a gradient.
  image_helpers::RgbImage img = solid(3000, 2000, 0, 0, 0);
  for (uint32_t y = 0; y < 2000; ++y)
    for (uint32_t x = 0; x < 3000; ++x) {
      uint8_t* px = img.pixels.data() + (std::size_t(y) * 3000 + x) * 3;
      px[1] = uint8_t(y * 255 / 2000);
      if (x < 500 || x >= 2500) px[0] = 255;
      else if (x < 1500 && y < 1000) px[2] = 255;
    }
  auto jpeg = image_helpers::encode_jpeg(img, 95);
  ASSERT_TRUE(jpeg.ok());
  testing_support::TempDir dir;
  std::ofstream(dir / "big.jpg", std::ios::binary)
      .write(reinterpret_cast<const char*>(jpeg->data()), std::streamsize(jpeg->size()));
  auto scaled = load_image((dir / "big.jpg").string());
  ASSERT_TRUE(scaled.ok()) << scaled.error().display;
  auto full_decode = image_helpers::load_image(dir / "big.jpg");
  ASSERT_TRUE(full_decode.ok());
  ASSERT_EQ(full_decode->width, 3000u);
  auto full = preprocess_pixels(*full_decode);
  ASSERT_TRUE(full.ok());
  ASSERT_EQ(scaled->shape(), full->shape());
  double diff = 0;
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < 224; ++y)
      for (int x = 0; x < 224; ++x) diff += std::fabs(at(*scaled, c, y, x) - at(*full, c, y, x));
  EXPECT_LT(diff / (3 * 224 * 224), 0.02);  // under 3 of 255 on average
  // The bands are cut away; the blue quadrant is where it belongs.
  for (int y = 4; y < 220; y += 9) {
    EXPECT_LT(at(*scaled, 0, y, 2), -0.9f) << y;
    EXPECT_LT(at(*scaled, 0, y, 221), -0.9f) << y;
  }
  EXPECT_GT(at(*scaled, 2, 50, 50), 0.9f);
  EXPECT_LT(at(*scaled, 2, 50, 170), -0.9f);
  EXPECT_LT(at(*scaled, 2, 170, 50), -0.9f);
}

}  // namespace
}  // namespace semantic_search
