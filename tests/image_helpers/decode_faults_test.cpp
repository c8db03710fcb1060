// Files that decoded wrongly or not at all: TIFFs with alpha, 16-bit CMYK
// and float TIFFs, run-length encoded bitmaps, a GIF without its trailer,
// an empty extension, and files that must not be read whole.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>

#include <tiffio.h>

#include "image_fixtures.hpp"
#include "image_test_env.hpp"
#include "image_helpers/image_helpers.hpp"
#include "main/commands.hpp"
#include "support/test_support.hpp"

namespace {

using namespace image_helpers;
using namespace fixtures;
using testing_support::TempDir;

// Writes a TIFF of `w` by `h` pixels; `fill` writes the samples of one row.
struct TiffSpec {
  uint16_t samples = 4;
  uint16_t bits = 8;
  uint16_t format = SAMPLEFORMAT_UINT;
  uint16_t photometric = PHOTOMETRIC_RGB;
  int extra = -1;  // EXTRASAMPLE_* for the last sample, or -1
  bool tiled = false;
  uint16_t planar = PLANARCONFIG_CONTIG;
};

void write_tiff_with(const std::filesystem::path& p, uint32_t w, uint32_t h, const TiffSpec& spec,
                     const std::function<void(uint32_t y, std::vector<uint8_t>& row)>& fill) {
  TIFF* t = TIFFOpen(p.c_str(), "w");
  ASSERT_NE(t, nullptr);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spec.samples);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, spec.bits);
  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, spec.format);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, spec.photometric);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, spec.planar);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  if (spec.extra >= 0) {
    uint16_t extra = uint16_t(spec.extra);
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  const size_t row_bytes = size_t(w) * spec.samples * spec.bits / 8;
  std::vector<std::vector<uint8_t>> rows(h, std::vector<uint8_t>(row_bytes));
  for (uint32_t y = 0; y < h; ++y) fill(y, rows[y]);
  if (spec.tiled) {
    TIFFSetField(t, TIFFTAG_TILEWIDTH, 16);
    TIFFSetField(t, TIFFTAG_TILELENGTH, 16);
    const size_t px = spec.samples * spec.bits / 8;
    std::vector<uint8_t> tile(16 * 16 * px);
    for (uint32_t ty = 0; ty < h; ty += 16) {
      for (uint32_t tx = 0; tx < w; tx += 16) {
        std::fill(tile.begin(), tile.end(), 0);
        for (uint32_t y = 0; y < 16 && ty + y < h; ++y) {
          for (uint32_t x = 0; x < 16 && tx + x < w; ++x) {
            std::memcpy(&tile[(y * 16 + x) * px], &rows[ty + y][(tx + x) * px], px);
          }
        }
        ASSERT_GE(TIFFWriteTile(t, tile.data(), tx, ty, 0, 0), 0);
      }
    }
  } else if (spec.planar == PLANARCONFIG_SEPARATE) {
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 4);
    const size_t bps = spec.bits / 8;
    std::vector<uint8_t> plane(size_t(w) * bps);
    for (uint16_t s = 0; s < spec.samples; ++s) {
      for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) std::memcpy(&plane[x * bps], &rows[y][(x * spec.samples + s) * bps], bps);
        ASSERT_GE(TIFFWriteScanline(t, plane.data(), y, s), 0);
      }
    }
  } else {
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 4);
    for (uint32_t y = 0; y < h; ++y) ASSERT_GE(TIFFWriteScanline(t, rows[y].data(), y, 0), 0);
  }
  TIFFClose(t);
}

// The RGB(A) of pixel (x, y) of a decoded image, in 8 bits.
std::array<int, 4> pixel(const DecodedImage& img, uint32_t x, uint32_t y) {
  const RgbaImage rgba = to_rgba8(img);
  const uint8_t* p = &rgba.pixels[(size_t(y) * rgba.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

std::array<int, 3> jpeg_pixel(const std::string& base64, uint32_t x, uint32_t y) {
  const auto bytes = base64_decode(base64);
  auto d = decode_memory(bytes.data(), bytes.size(), ImageFormat::Jpeg);
  EXPECT_TRUE(d.ok());
  if (!d.ok()) return {-1, -1, -1};
  const auto p = pixel(*d, x, y);
  return {p[0], p[1], p[2]};
}

void expect_near(std::array<int, 4> got, std::array<int, 4> want, int tol, const std::string& what) {
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], want[i], tol) << what << " channel " << i;
}

// Left half: red at half opacity; right half: fully transparent blue.
TEST(TiffAlpha, StraightColourAndWhiteBehindTransparencyInJpeg) {
  TempDir dir;
  const uint32_t w = 32, h = 16;
  struct Case {
    const char* name;
    int extra;
    bool tiled;
    std::array<uint8_t, 4> left;  // as stored
  } cases[] = {
      {"unassociated.tiff", EXTRASAMPLE_UNASSALPHA, false, {255, 0, 0, 128}},
      {"associated.tiff", EXTRASAMPLE_ASSOCALPHA, false, {128, 0, 0, 128}},
      // Tiles go through libtiff's RGBA reader, which premultiplies itself.
      {"tiled.tiff", EXTRASAMPLE_UNASSALPHA, true, {255, 0, 0, 128}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TiffSpec spec;
    spec.extra = c.extra;
    spec.tiled = c.tiled;
    write_tiff_with(dir / c.name, w, h, spec, [&](uint32_t, std::vector<uint8_t>& row) {
      for (uint32_t x = 0; x < w; ++x) {
        const std::array<uint8_t, 4> px = x < w / 2 ? c.left : std::array<uint8_t, 4>{0, 0, 0, 0};
        std::memcpy(&row[x * 4], px.data(), 4);
      }
    });
    auto d = decode_file(dir / c.name, ImageFormat::Tiff);
    ASSERT_TRUE(d.ok()) << d.error().display;
    expect_near(pixel(*d, 2, 2), {255, 0, 0, 128}, 2, "half-opaque red");
    EXPECT_EQ(pixel(*d, w - 2, 2)[3], 0) << "transparent stays transparent";
    // For the single-image view it becomes a JPEG: composited over white.
    auto text = load_image_as_base64(dir / c.name, image_test_env::resource_dir);
    ASSERT_TRUE(text.ok()) << text.error().display;
    const auto left = jpeg_pixel(*text, 4, 8), right = jpeg_pixel(*text, w - 4, 8);
    EXPECT_NEAR(left[0], 255, 8);
    EXPECT_NEAR(left[1], 127, 8);
    EXPECT_NEAR(left[2], 127, 8);
    for (int v : right) EXPECT_GE(v, 247) << "transparent areas are white, not black";
  }
}

void put16(std::vector<uint8_t>& row, size_t index, uint16_t v) { std::memcpy(&row[index * 2], &v, 2); }
void putf(std::vector<uint8_t>& row, size_t index, float v) { std::memcpy(&row[index * 4], &v, 4); }

TEST(TiffLayouts, SixteenBitCmykAndFloatDecodeThroughScanlines) {
  TempDir dir;
  const uint32_t w = 16, h = 8;
  // CMYK, 16 bits: left cyan, right 50 % black.
  for (uint16_t planar : {PLANARCONFIG_CONTIG, PLANARCONFIG_SEPARATE}) {
    SCOPED_TRACE(planar);
    TiffSpec cmyk{4, 16, SAMPLEFORMAT_UINT, PHOTOMETRIC_SEPARATED, -1, false, planar};
    const auto p = dir / ("cmyk" + std::to_string(planar) + ".tiff");
    write_tiff_with(p, w, h, cmyk, [&](uint32_t, std::vector<uint8_t>& row) {
      for (uint32_t x = 0; x < w; ++x) {
        const bool left = x < w / 2;
        put16(row, x * 4 + 0, left ? 65535 : 0);
        put16(row, x * 4 + 1, 0);
        put16(row, x * 4 + 2, 0);
        put16(row, x * 4 + 3, left ? 0 : 32768);
      }
    });
    auto d = decode_file(p, ImageFormat::Tiff);
    ASSERT_TRUE(d.ok()) << d.error().display;
    EXPECT_EQ(d->width, w);
    expect_near(pixel(*d, 1, 1), {0, 255, 255, 255}, 1, "cyan");
    expect_near(pixel(*d, w - 1, 1), {127, 127, 127, 255}, 1, "grey");
  }
  // RGB, 32-bit float; values outside 0..1 are clamped.
  TiffSpec rgbf{3, 32, SAMPLEFORMAT_IEEEFP, PHOTOMETRIC_RGB};
  write_tiff_with(dir / "float.tiff", w, h, rgbf, [&](uint32_t y, std::vector<uint8_t>& row) {
    for (uint32_t x = 0; x < w; ++x) {
      putf(row, x * 3 + 0, y < h / 2 ? 1.0f : 2.5f);
      putf(row, x * 3 + 1, 0.5f);
      putf(row, x * 3 + 2, y < h / 2 ? 0.0f : -1.0f);
    }
  });
  // Gray, 32-bit float with alpha.
  TiffSpec grayf{2, 32, SAMPLEFORMAT_IEEEFP, PHOTOMETRIC_MINISBLACK, EXTRASAMPLE_UNASSALPHA};
  write_tiff_with(dir / "grayf.tiff", w, h, grayf, [&](uint32_t, std::vector<uint8_t>& row) {
    for (uint32_t x = 0; x < w; ++x) {
      putf(row, x * 2, 0.25f);
      putf(row, x * 2 + 1, 1.0f);
    }
  });
  auto f = decode_file(dir / "float.tiff", ImageFormat::Tiff);
  ASSERT_TRUE(f.ok()) << f.error().display;
  EXPECT_EQ(f->bits, 8);
  expect_near(pixel(*f, 1, 1), {255, 128, 0, 255}, 1, "float top");
  expect_near(pixel(*f, 1, h - 1), {255, 128, 0, 255}, 1, "float clamped");
  auto g = decode_file(dir / "grayf.tiff", ImageFormat::Tiff);
  ASSERT_TRUE(g.ok()) << g.error().display;
  expect_near(pixel(*g, 3, 3), {64, 64, 64, 255}, 1, "gray float");
  // And they reach the page: a thumbnail and a whole image.
  for (const char* name : {"float.tiff", "cmyk1.tiff", "cmyk2.tiff"}) {
    EXPECT_TRUE(get_image_thumbnail_base64(dir / name, 8).ok()) << name;
    EXPECT_TRUE(load_image_as_base64(dir / name, image_test_env::resource_dir).ok()) << name;
  }
}

// A bitmap with a 4-colour palette and pixel data in RLE8 or RLE4.
std::string rle_bmp(uint32_t w, uint32_t h, int bpp, const std::string& data) {
  std::string s = "BM";
  auto le16 = [&](uint32_t v) {
    s += char(v & 255);
    s += char(v >> 8 & 255);
  };
  auto le32 = [&](uint32_t v) {
    le16(v & 0xFFFF);
    le16(v >> 16);
  };
  const uint32_t offset = 14 + 40 + 4 * 4;
  le32(offset + uint32_t(data.size()));
  le32(0);
  le32(offset);
  le32(40);
  le32(w);
  le32(h);
  le16(1);
  le16(uint32_t(bpp));
  le32(bpp == 8 ? 1 : 2);
  le32(uint32_t(data.size()));
  le32(2835);
  le32(2835);
  le32(4);
  le32(0);
  const Rgb pal[4] = {kRed, kGreen, kBlue, kWhite};
  for (const Rgb& c : pal) {
    s += char(c.b);
    s += char(c.g);
    s += char(c.r);
    s += '\0';
  }
  return s + data;
}

TEST(BitmapRle, Rle8AndRle4WithRunsLiteralsJumpsAndEnd) {
  TempDir dir;
  using S = std::string;
  // 6 by 3, stored bottom row first. Expected rows from the top:
  //   row 0: R R R R R R   (bottom-up: the third stored row, after a jump)
  //   row 1: B G B G W R   (literal run)
  //   row 2: G G G W W W   (two runs)
  const S rle8 = S("\x03\x01\x03\x03", 4) + S("\x00\x00", 2) +                  // row 2: 3×G, 3×W, end of line
                 S("\x00\x06\x02\x01\x02\x01\x03\x00", 8) + S("\x00\x00", 2) +  // row 1: literal of 6
                 S("\x00\x02\x00\x00", 4) +                                     // jump (0, 0): no move
                 S("\x06\x00", 2) + S("\x00\x01", 2);                           // row 0: 6×R, end of bitmap
  // RLE4: two indices per byte; literals padded to 16 bits.
  const S rle4 = S("\x03\x11\x03\x33", 4) + S("\x00\x00", 2) +          // 3×G, 3×W
                 S("\x00\x06\x21\x21\x30\x00", 6) + S("\x00\x00", 2) +  // literal B G B G W R (3 bytes + pad)
                 S("\x06\x00", 2) + S("\x00\x01", 2);
  const Rgb want[3][6] = {{kRed, kRed, kRed, kRed, kRed, kRed},
                          {kBlue, kGreen, kBlue, kGreen, kWhite, kRed},
                          {kGreen, kGreen, kGreen, kWhite, kWhite, kWhite}};
  for (const auto& [name, bpp, data] : {std::tuple{"rle8.bmp", 8, rle8}, std::tuple{"rle4.bmp", 4, rle4}}) {
    SCOPED_TRACE(name);
    testing_support::write_file(dir / name, rle_bmp(6, 3, bpp, data));
    auto d = decode_file(dir / name, ImageFormat::Bmp);
    ASSERT_TRUE(d.ok()) << d.error().display;
    for (uint32_t y = 0; y < 3; ++y) {
      for (uint32_t x = 0; x < 6; ++x) {
        const auto p = pixel(*d, x, y);
        EXPECT_EQ((Rgb{p[0], p[1], p[2]}.r), want[y][x].r) << x << "," << y;
        EXPECT_EQ(p[1], want[y][x].g) << x << "," << y;
        EXPECT_EQ(p[2], want[y][x].b) << x << "," << y;
      }
    }
    EXPECT_TRUE(load_image(dir / name).ok());
  }
  // A literal that runs past the data is refused, not read beyond it.
  testing_support::write_file(dir / "cut.bmp", rle_bmp(6, 3, 8, S("\x00\x06\x01", 3)));
  auto cut = decode_file(dir / "cut.bmp", ImageFormat::Bmp);
  ASSERT_FALSE(cut.ok());
  EXPECT_NE(cut.error().display.find("truncated"), std::string::npos) << cut.error().display;
}

TEST(GifTrailer, OneFrameWithoutItsTrailerDecodes) {
  TempDir dir;
  const RgbImage img = quadrants(20, 10);
  write_gif(dir / "full.gif", img);
  std::string bytes = testing_support::read_file(dir / "full.gif");
  ASSERT_EQ(bytes.back(), ';');
  testing_support::write_file(dir / "no-trailer.gif", bytes.substr(0, bytes.size() - 1));
  auto d = decode_file(dir / "no-trailer.gif", ImageFormat::Gif);
  ASSERT_TRUE(d.ok()) << d.error().display;
  const RgbaImage rgba = to_rgba8(*d);
  EXPECT_TRUE(near(quadrant_colour(rgba.pixels, 20, 10, 4, 1), kGreen));
  EXPECT_TRUE(near(quadrant_colour(rgba.pixels, 20, 10, 4, 2), kBlue));
  // Cut inside the frame's data it is still an error.
  testing_support::write_file(dir / "cut.gif", bytes.substr(0, bytes.size() - 12));
  EXPECT_FALSE(decode_file(dir / "cut.gif", ImageFormat::Gif).ok());
}

TEST(LoadImage, EmptyExtensionIsNamedInTheError) {
  TempDir dir;
  testing_support::write_file(dir / "photo.", "x");
  auto r = load_image(dir / "photo.");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display, "Unsupported image format \"\"");
}

// get_image reads regular files only, and none above the limit: a FIFO, a
// link to an endless device and a huge sparse file are refused at once.
TEST(GetImageCommand, RefusesSpecialAndOversizedFilesQuickly) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe.jpg").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir / "zero.jpg");
  {
    const int fd = ::open((dir / "huge.jpg").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t(8) << 30), 0);  // 8 GB, sparse
    ::close(fd);
  }
  const std::pair<const char*, const char*> cases[] = {{"pipe.jpg", "not a regular file"},
                                                       {"zero.jpg", "not a regular file"},
                                                       {"huge.jpg", "too large"}};
  for (const auto& [name, cause] : cases) {
    SCOPED_TRACE(name);
    const auto start = std::chrono::steady_clock::now();
    auto r = commands::get_image((dir / name).string());
    // A read of the FIFO would wait for ever; the bound is wide for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message().rfind("Error getting image \"", 0), 0u) << r.message();
    EXPECT_NE(r.message().find(cause), std::string::npos) << r.message();
    // The thumbnail path reads files the same way.
    EXPECT_FALSE(get_image_thumbnail_base64(dir / name, 50).ok());
  }
}

}  // namespace
