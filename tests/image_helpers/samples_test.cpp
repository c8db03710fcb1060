// The camera samples: JPEGs of many makes, TIFFs, an iPhone HEIC.
#include <gtest/gtest.h>

#include "image_fixtures.hpp"
#include "image_test_env.hpp"
#include "image_helpers/image_helpers.hpp"
#include "support/test_support.hpp"

namespace {

using namespace image_helpers;
namespace fs = std::filesystem;

// Looks at one folder level only; a missing folder throws, which fails the calling test.
std::vector<fs::path> samples(const std::string& sub) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(testing_support::photos_dir() / sub)) {
    if (is_image_file(e.path())) out.push_back(e.path());
  }
  // Directory iteration has no fixed order, so sorting keeps runs repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Samples, EveryCameraFileThumbnails) {
  size_t count = 0;
  for (const char* sub : {"jpg", "xmp", "tiff", "heic"}) {
    for (const auto& p : samples(sub)) {
      SCOPED_TRACE(p.string());
      ++count;
      auto t = get_image_thumbnail_base64(p, 500);
      ASSERT_TRUE(t.ok()) << t.error().display;
      EXPECT_LE(t->width, 500u);
      EXPECT_LE(t->height, 500u);
      EXPECT_TRUE(t->width == 500 || t->height == 500 || (t->width < 500 && t->height < 500));
      const auto png = fixtures::base64_decode(t->base64);
      auto d = decode_memory(png.data(), png.size(), ImageFormat::Png);
      ASSERT_TRUE(d.ok());
      EXPECT_EQ(d->width, t->width);
    }
  }
  // Without this floor, empty sample folders would let the loops pass without checking a single
  // file.
  EXPECT_GE(count, 25u);
}

TEST(Samples, JpegsDecodeForAnalysisAndTravelAsBytes) {
  for (const auto& p : samples("jpg")) {
    SCOPED_TRACE(p.string());
    auto rgb = load_image(p);
    ASSERT_TRUE(rgb.ok()) << rgb.error().display;
    // Pixels are packed RGB without row padding: 100 by 68 gives 20400 bytes. The cast makes the
    // product size_t from the start.
    EXPECT_EQ(rgb->pixels.size(), size_t(rgb->width) * rgb->height * 3);
    const std::string bytes = testing_support::read_file(p);
    // The text must encode the file's own bytes, so a re-encoded JPEG would fail here.
    EXPECT_EQ(*load_image_as_base64(p, image_test_env::resource_dir),
              base64_encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }
}

TEST(Samples, IphoneHeicIsSentAsJpeg) {
  const auto p = testing_support::photos_dir() / "heic" / "IMG_5195.HEIC";
  auto text = load_image_as_base64(p, image_test_env::resource_dir);
  ASSERT_TRUE(text.ok()) << text.error().display;
  // Three bytes fill exactly four base64 characters, so these stay the same whatever follows;
  // rfind from position 0 tests the prefix only.
  EXPECT_EQ(text->rfind("/9j/", 0), 0u) << "a JPEG starts with FF D8 FF";
  auto t = get_image_thumbnail_base64(p, 500);
  ASSERT_TRUE(t.ok());
  // The longer side must land exactly on the limit: a 2566 by 3313 photo becomes 500 high and
  // about 387 wide.
  EXPECT_EQ(std::max(t->width, t->height), 500u);
}

}  // namespace
