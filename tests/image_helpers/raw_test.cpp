// Raw files: the embedded preview through LibRaw, its orientation, and the
// raw paths of the display encoding.
#include <gtest/gtest.h>

#include "image_fixtures.hpp"
#include "image_test_env.hpp"
#include "image_helpers/image_helpers.hpp"
#include "main/commands.hpp"
#include "support/test_support.hpp"

namespace {

using namespace image_helpers;
using namespace fixtures;
using testing_support::TempDir;

TEST(RawPreview, ReadsTheEmbeddedJpegOfADng) {
  TempDir dir;
  const RgbImage preview = quadrants(60, 40);
  write_dng(dir / "a.dng", &preview);
  auto img = load_raw_image_embedded_jpeg(dir / "a.dng");
  ASSERT_TRUE(img.ok()) << img.error().display;
  EXPECT_EQ(img->width, 60u);
  EXPECT_EQ(img->height, 40u);
  RgbImage rgb = to_rgb8(*img);
  // Red at the top left and white at the bottom right show that the preview is neither turned nor
  // mirrored. near allows for JPEG losses.
  EXPECT_TRUE(near(quadrant_colour(rgb.pixels, 60, 40, 3, 0), kRed));
  EXPECT_TRUE(near(quadrant_colour(rgb.pixels, 60, 40, 3, 3), kWhite));
  // The reader picks its decoder by content: the same file as .nef.
  std::filesystem::copy_file(dir / "a.dng", dir / "b.NEF");
  auto again = load_image(dir / "b.NEF");
  ASSERT_TRUE(again.ok()) << again.error().display;
  EXPECT_EQ(again->width, 60u);
}

// Each case names the quadrant where the stored top left corner, which is red, must end up.
// Orientation 6 turns the picture a quarter clockwise, so red moves to the top right, quadrant 1.
// Orientations 5 to 8 also swap the sides.
TEST(RawPreview, HonoursAllEightOrientations) {
  TempDir dir;
  const RgbImage preview = quadrants(60, 40);
  struct Case {
    int orientation;
    int red_quadrant;
    bool swapped;
  } cases[] = {{1, 0, false}, {2, 1, false}, {3, 3, false}, {4, 2, false},
               {5, 0, true},  {6, 1, true},  {7, 3, true},  {8, 2, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.orientation);
    const auto p = dir / ("o" + std::to_string(c.orientation) + ".nef");
    write_dng(p, &preview, c.orientation);
    auto img = load_raw_image_embedded_jpeg(p);
    ASSERT_TRUE(img.ok()) << img.error().display;
    // The size is checked before any pixel is read, because quadrant_colour computes its position
    // from the width and height passed in.
    const uint32_t w = c.swapped ? 40 : 60, h = c.swapped ? 60 : 40;
    ASSERT_EQ(img->width, w);
    ASSERT_EQ(img->height, h);
    RgbImage rgb = to_rgb8(*img);
    EXPECT_TRUE(near(quadrant_colour(rgb.pixels, w, h, 3, c.red_quadrant), kRed));
    // Thumbnails fit the upright preview.
    auto thumb = get_image_thumbnail_base64(p, 30);
    ASSERT_TRUE(thumb.ok()) << thumb.error().display;
    // Upright, a swapped preview is 40 x 60, so a limit of 30 halves it to 20 x 30.
    EXPECT_EQ(thumb->width, c.swapped ? 20u : 30u);
    EXPECT_EQ(thumb->height, c.swapped ? 30u : 20u);
  }
}

TEST(RawPreview, MissingPreviewAndBrokenFiles) {
  TempDir dir;
  // A null preview leaves out the second directory, so the file holds valid raw data but nothing
  // to extract.
  write_dng(dir / "nopreview.nef", nullptr);
  auto none = load_raw_image_embedded_jpeg(dir / "nopreview.nef");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().display, "Error getting embedded jpeg from raw");

  auto whole = load_image_as_base64(dir / "nopreview.nef", image_test_env::resource_dir);
  ASSERT_FALSE(whole.ok());
  // Each layer puts the message from below in quotes behind its own text. One level further up, in
  // the command's reply, the inner quotes are escaped with backslashes.
  EXPECT_EQ(whole.error().display, "Error reading image \"Error getting embedded jpeg from raw\"");
  auto reply = commands::get_image((dir / "nopreview.nef").string());
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.message(),
            "Error getting image \"Error reading image \\\"Error getting embedded jpeg from raw\\\"\"");

  auto thumb = get_image_thumbnail_base64(dir / "nopreview.nef", 100);
  ASSERT_FALSE(thumb.ok());
  // The thumbnail path reports its own fixed message and does not pass on the cause.
  EXPECT_EQ(thumb.error().display, "Error resizing raw image");

  EXPECT_FALSE(load_raw_image_embedded_jpeg(dir / "missing.cr2").ok());
  // The extension promises a raw file but the content is plain text, so the refusal has to come
  // from reading it.
  testing_support::write_file(dir / "text.cr2", "this is not a raw file at all");
  EXPECT_FALSE(load_raw_image_embedded_jpeg(dir / "text.cr2").ok());
}

TEST(RawPreview, WholeImageOfARawIsAJpeg) {
  TempDir dir;
  const RgbImage preview = quadrants(60, 40);
  // The extension is in upper case and orientation 6 swaps the sides, so the stored 60 x 40
  // preview must come back as 40 x 60.
  write_dng(dir / "IMG_1.CR2", &preview, 6);
  auto text = load_image_as_base64(dir / "IMG_1.CR2", image_test_env::resource_dir);
  ASSERT_TRUE(text.ok()) << text.error().display;
  const auto jpeg = base64_decode(*text);
  auto d = decode_memory(jpeg.data(), jpeg.size(), ImageFormat::Jpeg);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->width, 40u);
  EXPECT_EQ(d->height, 60u);
}

}  // namespace
