// Decoding, fitting, orientation and display encoding of the raster formats.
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

// Builds a one-channel image with the full size equal to the decoded size, as if nothing had been
// reduced while decoding. A zero side leaves the buffer empty, which the refusal test uses.
DecodedImage gray(uint32_t w, uint32_t h) {
  DecodedImage img;
  img.width = img.full_width = w;
  img.height = img.full_height = h;
  img.channels = 1;
  img.data.assign(size_t(w) * h, 7);
  return img;
}

// EXPECT is used because ASSERT cannot return from a function that has a value. On failure an
// empty image comes back, so callers must check its width before they read pixels.
DecodedImage decode_png_text(const std::string& base64) {
  const auto bytes = base64_decode(base64);
  auto img = decode_memory(bytes.data(), bytes.size(), ImageFormat::Png);
  EXPECT_TRUE(img.ok()) << (img.ok() ? "" : img.error().display);
  return img.ok() ? std::move(img).value() : DecodedImage{};
}

TEST(Fitting, SizesOfThePipeline) {
  struct Case {
    uint32_t w, h, max_w, max_h, out_w, out_h;
  } cases[] = {
      {6000, 4000, 500, 500, 500, 333}, {4000, 6000, 500, 500, 333, 500}, {400, 300, 500, 500, 400, 300},
      {1000, 1, 300, 300, 300, 1},      {1, 1000, 300, 300, 1, 300},      {7000, 9, 0, 0, 7000, 9},
      {1000, 800, 0, 500, 625, 500},    {1000, 400, 0, 500, 1000, 400},   {1000, 800, 500, 0, 500, 400},
      {500, 500, 500, 500, 500, 500},   {1001, 1000, 500, 500, 500, 500}, {3, 2, 2, 2, 2, 1},
  };
  for (const auto& c : cases) {
    auto out = resize_and_rotate(gray(c.w, c.h), c.max_w, c.max_h);
    ASSERT_TRUE(out.ok()) << c.w << "x" << c.h;
    EXPECT_EQ(out->width, c.out_w) << c.w << "x" << c.h << " into " << c.max_w << "x" << c.max_h;
    EXPECT_EQ(out->height, c.out_h) << c.w << "x" << c.h << " into " << c.max_w << "x" << c.max_h;
    // The output has four bytes per pixel even though the source has one channel.
    EXPECT_EQ(out->pixels.size(), size_t(c.out_w) * c.out_h * 4);
    EXPECT_EQ(out->pixels[3], 255) << "opaque sources get alpha 255";
  }
}

TEST(Fitting, RefusesImagesWithoutPixels) {
  for (auto img : {gray(0, 10), gray(10, 0)}) {
    auto out = resize_and_rotate(img, 5, 5);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().debug, "Error");
  }
  DecodedImage broken = gray(10, 10);
  // 10x10 in one channel needs 100 bytes; with 20 the image must be refused instead of read past
  // its end.
  broken.data.resize(20);
  EXPECT_FALSE(resize_and_rotate(broken, 5, 5).ok());
}

// Every layout a decoder gives, with distinct samples everywhere.
DecodedImage patterned(uint32_t w, uint32_t h, uint8_t channels, uint8_t bits) {
  DecodedImage img;
  img.width = img.full_width = w;
  img.height = img.full_height = h;
  img.channels = channels;
  img.bits = bits;
  const size_t n = size_t(w) * h * channels;
  uint32_t v = 12345;
  for (size_t i = 0; i < n; ++i) {
    // A linear congruential step with a fixed start, so every run sees the same samples. Unsigned
    // overflow wraps by definition. The samples are taken from the high bits because the low bits
    // of such a generator repeat after short periods.
    v = v * 1664525u + 1013904223u;
    if (bits == 16) img.data16.push_back(uint16_t(v >> 16));
    else img.data.push_back(uint8_t(v >> 24));
  }
  return img;
}

// Fitting samples the decoded pixels directly; the result must be exactly
// the full RGBA conversion resampled, for every layout and direction.
TEST(Fitting, DirectSamplingEqualsConvertingThenResampling) {
  // Covers shrinking, an unchanged size, enlarging, a single row and a single output column.
  // Unlike resize_and_rotate, the function under test takes the exact target size, so it may
  // enlarge or change the proportions.
  struct Case {
    uint32_t w, h, tw, th;
  } sizes[] = {{750, 500, 500, 333}, {37, 23, 37, 23}, {5, 3, 11, 7}, {640, 1, 13, 1}, {9, 400, 1, 41}};
  for (uint8_t channels = 1; channels <= 4; ++channels) {
    for (uint8_t bits : {8, 16}) {
      for (const auto& c : sizes) {
        SCOPED_TRACE(std::to_string(channels) + " channels, " + std::to_string(bits) + " bits, " + std::to_string(c.w) +
                     "x" + std::to_string(c.h) + " to " + std::to_string(c.tw) + "x" + std::to_string(c.th));
        const DecodedImage img = patterned(c.w, c.h, channels, bits);
        const auto direct = fit_nearest_rgba(img, c.tw, c.th);
        // The slow route serves as the reference: convert everything to 8-bit RGBA, then pick the
        // nearest samples.
        const auto expected = resample_nearest(to_rgba8(img), c.tw, c.th);
        ASSERT_TRUE(direct && expected);
        EXPECT_EQ(direct->width, c.tw);
        EXPECT_EQ(direct->height, c.th);
        // Compared inside EXPECT_TRUE so that a mismatch does not print whole pixel buffers.
        EXPECT_TRUE(direct->pixels == expected->pixels);
      }
    }
  }
  DecodedImage short_buffer = patterned(10, 10, 3, 8);
  // 10 x 10 x 3 needs 300 bytes, so this buffer is one byte short.
  short_buffer.data.resize(299);
  EXPECT_FALSE(fit_nearest_rgba(short_buffer, 5, 5));
  // Here the buffer is complete and the target width of 0 is what gets refused.
  EXPECT_FALSE(fit_nearest_rgba(patterned(10, 10, 3, 8), 0, 5));
}

// Both compressions are lossless: the same pixels come back, transparency
// and all; an image without transparency is written with three channels.
TEST(Png, FastAndCompactCompressionKeepEveryPixel) {
  for (bool opaque : {false, true}) {
    for (auto [w, h] : {std::pair<uint32_t, uint32_t>{500, 333}, {1, 1}, {3, 200}}) {
      DecodedImage src = patterned(w, h, 4, 8);
      std::vector<uint8_t> rgb;
      for (size_t i = 0; i < src.data.size(); i += 4) {
        if (opaque) src.data[i + 3] = 255;
        // Collects the colours without alpha, the bytes expected back when the image is opaque and
        // stored with three channels.
        rgb.insert(rgb.end(), src.data.begin() + long(i), src.data.begin() + long(i) + 3);
      }
      const RgbaImage rgba{w, h, src.data};
      for (auto compression : {PngCompression::Compact, PngCompression::Fast}) {
        auto png = encode_png(rgba, compression);
        ASSERT_TRUE(png.ok());
        auto back = decode_memory(png->data(), png->size(), ImageFormat::Png);
        ASSERT_TRUE(back.ok()) << back.error().display;
        EXPECT_EQ(back->width, w);
        EXPECT_EQ(back->height, h);
        EXPECT_EQ(back->channels, opaque ? 3 : 4);
        EXPECT_TRUE(back->data == (opaque ? rgb : rgba.pixels)) << w << "x" << h << (opaque ? " opaque" : "");
      }
    }
  }
}

// One byte left over gives two padding signs, two bytes give one, and a full group gives none. The
// bytes fb ff bf split into the six-bit values 62, 63, 62, 63, which brings in the last two
// symbols, + and /.
TEST(Base64, StandardPaddedAlphabet) {
  const std::pair<std::string, std::string> cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
                                                       {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xfb\xff\xbf", "+/+/"}};
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(base64_encode(reinterpret_cast<const uint8_t*>(in.data()), in.size()), out);
  }
}

// Every format the pipeline reads, written by the test, thumbnailed into a
// box that halves it, with its colours in the right places.
TEST(Formats, EveryFormatThumbnailsUpright) {
  TempDir dir;
  const RgbImage img = quadrants(64, 48);
  // Mixed case in the extensions checks that the format is found without regard to case.
  for (const char* name :
       {"a.jpg", "b.JPEG", "c.png", "d.bmp", "e.gif", "f.ico", "g.tiff", "h.webp", "i.avif", "j.heic", "k.HEIF"}) {
    SCOPED_TRACE(name);
    write_any(dir / name, img);
    auto thumb = get_image_thumbnail_base64(dir / name, 32);
    ASSERT_TRUE(thumb.ok()) << thumb.error().display;
    EXPECT_EQ(thumb->width, 32u);
    EXPECT_EQ(thumb->height, 24u);
    DecodedImage png = decode_png_text(thumb->base64);
    // Also stops the test when decoding failed, before quadrant_colour reads from an empty buffer.
    ASSERT_EQ(png.width, 32u);
    ASSERT_EQ(png.height, 24u);
    // The colours stand in reading order: top left, top right, bottom left, bottom right. The wide
    // tolerance of 60 leaves room for the lossy formats among them.
    const Rgb expect[4] = {kRed, kGreen, kBlue, kWhite};
    for (int q = 0; q < 4; ++q) {
      EXPECT_TRUE(near(quadrant_colour(png.data, 32, 24, png.channels, q), expect[q], 60)) << "quadrant " << q;
    }
  }
}

TEST(Formats, BitmapVariantsAndIconEntries) {
  TempDir dir;
  const RgbImage img = quadrants(10, 6);  // rows need padding at 24 bits
  // At one byte per pixel a row of 10 is padded to 12, since BMP rows end on a multiple of four;
  // at 32 bits no padding is needed.
  write_bmp(dir / "p8.bmp", img, 8);
  write_bmp(dir / "p32.bmp", img, 32);
  write_ico(dir / "bmp.ico", img, false);
  for (const char* name : {"p8.bmp", "p32.bmp", "bmp.ico"}) {
    auto fmt = format_from_extension(name);
    auto d = decode_file(dir / name, *fmt);
    ASSERT_TRUE(d.ok()) << name << ": " << d.error().display;
    EXPECT_EQ(d->width, 10u);
    EXPECT_EQ(d->height, 6u);
    RgbImage rgb = to_rgb8(*d);
    // These variants are stored without loss, hence a tolerance of 0. Quadrants 0 and 3 are
    // opposite corners, so a picture flipped or mirrored by mistake would show up.
    EXPECT_TRUE(near(quadrant_colour(rgb.pixels, 10, 6, 3, 0), kRed, 0)) << name;
    EXPECT_TRUE(near(quadrant_colour(rgb.pixels, 10, 6, 3, 3), kWhite, 0)) << name;
  }
}

// Where the top-left quadrant colour (red) ends up for each orientation, and
// whether the sides swap.
struct OrientationCase {
  int orientation;
  // Quadrants count in reading order: 0 top left, 1 top right, 2 bottom left, 3 bottom right.
  int red_quadrant;
  bool swapped;
};
// The EXIF orientations. For example, 6 asks for a quarter turn clockwise, which moves the
// top-left corner to the top right, quadrant 1, and swaps the sides. The values 5 to 8 swap width
// and height; 1 to 4 do not.
const OrientationCase kOrientations[] = {
    {1, 0, false}, {2, 1, false}, {3, 3, false}, {4, 2, false}, {5, 0, true}, {6, 1, true}, {7, 3, true}, {8, 2, true},
};

TEST(Orientation, ThumbnailsOfJpegTiffAndWebpAreUpright) {
  TempDir dir;
  const RgbImage img = quadrants(80, 40);
  for (const char* ext : {".jpg", ".tiff", ".webp"}) {
    for (const auto& c : kOrientations) {
      SCOPED_TRACE(std::string(ext) + " orientation " + std::to_string(c.orientation));
      const auto p = dir / ("o" + std::to_string(c.orientation) + ext);
      // The extension is wrapped in a string because == on two char pointers would compare
      // addresses, not text.
      if (std::string(ext) == ".jpg") write_jpeg(p, img, c.orientation);
      else if (std::string(ext) == ".tiff") write_tiff(p, img, c.orientation);
      else write_webp(p, img, c.orientation);
      auto thumb = get_image_thumbnail_base64(p, 40);
      ASSERT_TRUE(thumb.ok()) << thumb.error().display;
      // 80x40 fits the box of 40 as 40x20. When the orientation swaps the sides the upright
      // picture is 40x80 and fits as 20x40.
      const uint32_t w = c.swapped ? 20 : 40, h = c.swapped ? 40 : 20;
      EXPECT_EQ(thumb->width, w);
      EXPECT_EQ(thumb->height, h);
      DecodedImage png = decode_png_text(thumb->base64);
      ASSERT_EQ(png.width, w);
      EXPECT_TRUE(near(quadrant_colour(png.data, w, h, png.channels, c.red_quadrant), kRed));
    }
  }
}

TEST(Jpeg, DctScalingDecodesLessAndKeepsTheFittedSize) {
  TempDir dir;
  struct Case {
    uint32_t w, h, box, out_w, out_h;
  } cases[] = {{2000, 1000, 500, 500, 250},
               {1000, 2000, 500, 250, 500},
               {1000, 3, 300, 300, 1},
               {300, 200, 500, 300, 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const auto p = dir / "big.jpg";
    write_jpeg(p, quadrants(c.w, c.h));
    // The hint lets the decoder produce a smaller picture straight away, as long as it stays at
    // least as large as the final size. full_width still reports the stored width.
    auto scaled = decode_file(p, ImageFormat::Jpeg, DecodeHint{c.box, c.box});
    ASSERT_TRUE(scaled.ok());
    EXPECT_EQ(scaled->full_width, c.w);
    // A decoded picture smaller than the result would have to be enlarged again and lose detail.
    EXPECT_GE(scaled->width, c.out_w);
    EXPECT_GE(scaled->height, c.out_h);
    // With more than twice the box width there is room to reduce: 2000 and 1000 against boxes of
    // 500 and 300. The 1000x2000 case is exactly twice as wide and is not checked here.
    if (c.w > c.box * 2) {
      EXPECT_LT(scaled->width, c.w) << "no reduction while decoding";
    }
    // The image is moved out, so scaled must not be read after this line.
    auto fitted = resize_and_rotate(std::move(scaled).value(), c.box, c.box);
    ASSERT_TRUE(fitted.ok());
    EXPECT_EQ(fitted->width, c.out_w);
    EXPECT_EQ(fitted->height, c.out_h);
    // The complete path from file to thumbnail must reach the same size as the two separate steps
    // above.
    auto thumb = get_image_thumbnail_base64(p, c.box);
    ASSERT_TRUE(thumb.ok());
    EXPECT_EQ(thumb->width, c.out_w);
    EXPECT_EQ(thumb->height, c.out_h);
  }
}

TEST(LoadImage, AnalysisDecodingRules) {
  TempDir dir;
  const RgbImage img = quadrants(20, 10);
  write_png(dir / "alpha.png", img, true);
  write_png(dir / "deep.png", img, false, true);
  write_bmp(dir / "a.BMP", img);
  // Orientation 6 would make this 10x20 if it were applied. Unlike the thumbnails, load_image
  // leaves the pixels as stored, so the size stays 20x10.
  write_jpeg(dir / "a.jpeg", img, 6);
  for (const char* name : {"alpha.png", "deep.png", "a.BMP", "a.jpeg"}) {
    auto rgb = load_image(dir / name);
    ASSERT_TRUE(rgb.ok()) << name << ": " << rgb.error().display;
    EXPECT_EQ(rgb->width, 20u) << name << " keeps its stored orientation";
    EXPECT_EQ(rgb->height, 10u);
    // Three bytes per pixel for every source: alpha is dropped and deeper samples are brought down
    // to 8 bits.
    EXPECT_EQ(rgb->pixels.size(), 20u * 10 * 3);
    EXPECT_TRUE(near(quadrant_colour(rgb->pixels, 20, 10, 3, 1), kGreen)) << name;
  }
  // Unsupported formats name the extension as written.
  write_tiff(dir / "scan.tiff", img);
  write_tiff(dir / "Scan.TIFF", img);
  const std::pair<const char*, const char*> refused[] = {
      {"scan.tiff", "Unsupported image format \"tiff\""},
      {"Scan.TIFF", "Unsupported image format \"TIFF\""},
      {"x.gif", "Unsupported image format \"gif\""},
  };
  // x.gif is never written, yet the error speaks of the format: the extension is checked before
  // the file is opened.
  for (const auto& [name, text] : refused) {
    auto r = load_image(dir / name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().display, text);
  }
  EXPECT_FALSE(load_image(dir / "noext").ok());
  // The extension decides: JPEG data in a .png fails to decode.
  write_jpeg(dir / "x.png", img);
  auto wrong = load_image(dir / "x.png");
  ASSERT_FALSE(wrong.ok());
  // The message names the decoder that the extension chose, not the format of the data.
  EXPECT_NE(wrong.error().display.find("Png"), std::string::npos) << wrong.error().display;
  auto missing = load_image(dir / "missing.jpg");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().display.find("No such file"), std::string::npos);
}

TEST(WholeImage, NativeFormatsTravelAsTheirBytesOthersAsJpeg) {
  TempDir dir;
  const RgbImage img = quadrants(24, 16);
  for (const char* name : {"a.png", "b.gif", "c.webp", "d.jpg", "e.bmp", "f.ico", "g.avif"}) {
    write_any(dir / name, img);
    auto text = load_image_as_base64(dir / name, image_test_env::resource_dir);
    ASSERT_TRUE(text.ok()) << name;
    const std::string bytes = testing_support::read_file(dir / name);
    // Equality with the encoded file bytes proves that these formats are passed on without being
    // decoded and encoded again.
    EXPECT_EQ(*text, base64_encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) << name;
  }
  // A non-image travels as it is, too: nothing is decoded.
  testing_support::write_file(dir / "notes.txt", "hello");
  EXPECT_EQ(*load_image_as_base64(dir / "notes.txt", image_test_env::resource_dir), "aGVsbG8=");
  // The web views cannot show HEIC, HEIF or TIFF: they get an upright JPEG.
  write_heif(dir / "h.heic", img, false);
  write_tiff(dir / "t.tiff", img, 6);
  for (const char* name : {"h.heic", "t.tiff"}) {
    auto text = load_image_as_base64(dir / name, image_test_env::resource_dir);
    ASSERT_TRUE(text.ok()) << name << ": " << text.error().display;
    const auto jpeg = base64_decode(*text);
    auto d = decode_memory(jpeg.data(), jpeg.size(), ImageFormat::Jpeg);
    ASSERT_TRUE(d.ok()) << name;
    // The TIFF is stored as 24x16 with orientation 6, so its upright JPEG is 16 wide; the HEIC
    // keeps its 24.
    EXPECT_EQ(d->width, std::string(name) == "t.tiff" ? 16u : 24u) << name;
  }
  EXPECT_FALSE(load_image_as_base64(dir / "missing.png", image_test_env::resource_dir).ok());
  // The reply form is the same text between quotes, whatever made it; an
  // empty file is the empty string.
  testing_support::write_file(dir / "empty.jpg", "");
  for (const char* name : {"a.png", "d.jpg", "notes.txt", "h.heic", "t.tiff", "empty.jpg"}) {
    auto bare = load_image_as_base64(dir / name, image_test_env::resource_dir);
    auto quoted = load_image_as_json_string(dir / name, image_test_env::resource_dir);
    ASSERT_TRUE(bare.ok() && quoted.ok()) << name;
    // Eight base64 characters stand for the first six bytes, so only the start of the two JPEGs is
    // compared.
    if (std::string(name) == "h.heic" || std::string(name) == "t.tiff") {
      // Encoded anew at each call: the same size of image, not the same bytes.
      EXPECT_EQ(Json::parse(*quoted).get<std::string>().substr(0, 8), bare->substr(0, 8)) << name;
    } else {
      EXPECT_EQ(*quoted, "\"" + *bare + "\"") << name;
    }
  }
  EXPECT_FALSE(load_image_as_json_string(dir / "missing.png", image_test_env::resource_dir).ok());
}

// A file is read into the end of its text and encoded in place: every
// size, every remainder of three and sizes past the huge-page boundary give
// exactly the base64 of the bytes, in each of the three forms.
TEST(WholeImage, FilesOfEverySizeComeOutExactly) {
  TempDir dir;
  uint32_t seed = 12345;
  // The three sizes around 1 MiB leave remainders 0, 1 and 2 when divided by three. The largest, 3
  // MiB and 2 bytes, encodes to 4194308 characters, just over 4 MiB.
  for (size_t size :
       {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{5}, size_t{6}, size_t{7}, size_t{100},
        (size_t{1} << 20) - 1, size_t{1} << 20, (size_t{1} << 20) + 1, (size_t{3} << 20) + 2}) {
    std::string bytes(size, '\0');
    // The cast keeps eight bits of the shifted value. The seed runs on from one file to the next,
    // so the files do not share the same contents.
    for (char& c : bytes) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 23);
    const auto path = dir / ("f" + std::to_string(size) + ".jpg");
    testing_support::write_file(path, bytes);
    // The plain in-memory encoder, checked on its own above, gives the expected text for all three
    // forms.
    const std::string expected = base64_encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    auto bare = load_image_as_base64(path, image_test_env::resource_dir);
    auto quoted = load_image_as_json_string(path, image_test_env::resource_dir);
    auto mapped = load_image_as_json_text(path, image_test_env::resource_dir);
    ASSERT_TRUE(bare.ok() && quoted.ok() && mapped.ok()) << size;
    EXPECT_TRUE(*bare == expected) << size;
    EXPECT_TRUE(*quoted == "\"" + expected + "\"") << size;
    EXPECT_TRUE((*mapped)->view() == "\"" + expected + "\"") << size;
  }
  // Made another way (a TIFF becomes a JPEG), the same kind of text.
  write_tiff(dir / "t.tiff", quadrants(24, 16), 1);
  auto converted = load_image_as_json_text(dir / "t.tiff", image_test_env::resource_dir);
  ASSERT_TRUE(converted.ok()) << converted.error().display;
  const std::string text((*converted)->view());
  // The JPEG bytes cannot be predicted, so the test asks only for valid JSON holding more than 100
  // bytes of data.
  EXPECT_GT(base64_decode(Json::parse(text).get<std::string>()).size(), 100u);
  auto missing = load_image_as_json_text(dir / "missing.jpg", image_test_env::resource_dir);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().display.find("missing.jpg"), std::string::npos) << missing.error().display;
}

TEST(GetImageCommand, RepliesWithTextOrPrefixedDebugText) {
  TempDir dir;
  write_png(dir / "a.png", quadrants(8, 8));
  auto ok = commands::get_image((dir / "a.png").string());
  ASSERT_TRUE(ok.ok());
  // The reply already holds finished JSON text, quotes included, and take_text hands it over
  // without another round of serialising.
  ASSERT_TRUE(ok.is_raw());
  const std::string bytes = testing_support::read_file(dir / "a.png");
  EXPECT_EQ(ok.take_text(), "\"" + base64_encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) + "\"");
  auto missing = commands::get_image((dir / "missing.png").string());
  ASSERT_FALSE(missing.ok());
  // A search limited to position 0 is a prefix test; the path and the cause that follow may vary.
  EXPECT_EQ(missing.message().rfind("Error getting image \"", 0), 0u) << missing.message();
}

// Damaged files of every format: a clear error, never a crash or a hang.
TEST(DamagedFiles, EmptyTruncatedAndGarbageFilesFail) {
  TempDir dir;
  const RgbImage img = quadrants(64, 48);
  for (const char* name :
       {"a.jpg", "b.png", "c.bmp", "d.gif", "e.ico", "f.tiff", "g.webp", "h.avif", "i.heic", "j.nef"}) {
    SCOPED_TRACE(name);
    const auto good = dir / name;
    write_any(good, img);
    const std::string bytes = testing_support::read_file(good);
    const std::string ext = good.extension().string();
    std::string garbage(600, '\0');
    // A fixed formula instead of random bytes, so a failure can be repeated. It starts 13, 151,
    // 38, which is not how any of these formats begins.
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = char((i * 7919 + 13) % 251);
    const std::pair<std::string, std::string> variants[] = {
        {"empty", ""},
        {"tiny", bytes.substr(0, 12)},
        {"half", bytes.substr(0, bytes.size() / 2)},
        {"garbage", garbage},
    };
    for (const auto& [kind, content] : variants) {
      // Keeping the extension sends the damaged bytes to the decoder of that format. The kind in
      // the name keeps the good file from being overwritten.
      const auto p = dir / (kind + ext);
      testing_support::write_file(p, content);
      auto thumb = get_image_thumbnail_base64(p, 32);
      EXPECT_FALSE(thumb.ok()) << kind;
      // The error may be read only when there is one; EXPECT_FALSE above does not stop the test.
      if (!thumb.ok()) {
        EXPECT_FALSE(thumb.error().display.empty()) << kind;
      }
      // load_image takes only raw, JPEG, PNG and BMP files. The others would be refused for their
      // extension alone, which says nothing about the damage.
      if (is_raw_image(p) || format_from_extension(p) == ImageFormat::Jpeg ||
          format_from_extension(p) == ImageFormat::Png || format_from_extension(p) == ImageFormat::Bmp) {
        EXPECT_FALSE(load_image(p).ok()) << kind;
      }
    }
    // Bytes flipped inside the data: the decoders may or may not notice,
    // but they must not crash.
    std::string flipped = bytes;
    // Starts a third of the way in, leaving the beginning of the file intact so that decoding gets
    // past the header. XOR with a nonzero value changes every byte it touches.
    for (size_t i = flipped.size() / 3; i < flipped.size(); i += 97) flipped[i] = char(flipped[i] ^ 0x5A);
    testing_support::write_file(dir / ("flipped" + ext), flipped);
    (void)get_image_thumbnail_base64(dir / ("flipped" + ext), 32);
    (void)load_image_as_base64(dir / ("flipped" + ext), image_test_env::resource_dir);
    // The good file is still fine.
    EXPECT_TRUE(get_image_thumbnail_base64(good, 32).ok());
  }
}

}  // namespace
