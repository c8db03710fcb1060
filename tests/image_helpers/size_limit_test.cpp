// Images whose header claims more pixels than can be held: tiny files of
// every format, refused from the header before anything is allocated, and
// the sizes of the largest camera files still taken.
#include <gtest/gtest.h>

#include <cstring>

#include <tiffio.h>

#include "image_fixtures.hpp"
#include "image_helpers/decode_internal.hpp"
#include "image_helpers/image_helpers.hpp"
#include "support/test_support.hpp"

namespace {

using namespace image_helpers;
using testing_support::TempDir;
namespace fs = std::filesystem;

void put_be32(std::string& s, uint32_t v) {
  for (int i = 3; i >= 0; --i) s.push_back(char((v >> (8 * i)) & 0xFF));
}
void put_le16(std::string& s, uint32_t v) {
  s.push_back(char(v & 0xFF));
  s.push_back(char((v >> 8) & 0xFF));
}
void put_le32(std::string& s, uint32_t v) {
  put_le16(s, v & 0xFFFF);
  put_le16(s, v >> 16);
}

uint32_t crc32(const std::string& bytes) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

std::string png_chunk(const std::string& type, const std::string& data) {
  std::string out;
  put_be32(out, uint32_t(data.size()));
  out += type + data;
  put_be32(out, crc32(type + data));
  return out;
}

std::string png_header(uint32_t w, uint32_t h) {
  std::string ihdr;
  put_be32(ihdr, w);
  put_be32(ihdr, h);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) +
         png_chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) + png_chunk("IEND", "");
}

// A real small JPEG whose frame header is made to claim w by h.
std::string jpeg_header(const fs::path& dir, uint16_t w, uint16_t h) {
  fixtures::write_jpeg(dir / "small.jpg", fixtures::quadrants(16, 16));
  std::string b = testing_support::read_file(dir / "small.jpg");
  const size_t sof = b.find("\xFF\xC0");
  EXPECT_NE(sof, std::string::npos);
  b[sof + 5] = char(h >> 8), b[sof + 6] = char(h & 0xFF);
  b[sof + 7] = char(w >> 8), b[sof + 8] = char(w & 0xFF);
  return b;
}

std::string tiff_header(const fs::path& dir, uint32_t w, uint32_t h) {
  const fs::path p = dir / "claim.tiff";
  TIFF* t = TIFFOpen(p.c_str(), "w");
  EXPECT_TRUE(t);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  // One strip of a few bytes: the pixels it claims are never there.
  char strip[8] = {0x78, char(0x9c), 0x03, 0x00, 0x00, 0x00, 0x00, 0x01};
  TIFFWriteRawStrip(t, 0, strip, sizeof strip);
  TIFFClose(t);
  return testing_support::read_file(p);
}

std::string gif_header(uint16_t w, uint16_t h) {
  std::string s = "GIF89a";
  put_le16(s, w);
  put_le16(s, h);
  s += std::string("\x00\x00\x00;", 4);
  return s;
}

std::string bmp_header(uint32_t w, uint32_t h) {
  std::string s = "BM";
  put_le32(s, 54 + 16);
  put_le32(s, 0);
  put_le32(s, 54);
  put_le32(s, 40);
  put_le32(s, w);
  put_le32(s, h);
  put_le16(s, 1);
  put_le16(s, 24);
  for (int i = 0; i < 6; ++i) put_le32(s, 0);
  return s + std::string(16, '\0');
}

// A lossless WebP header at the format's largest size, 16384 by 16384.
std::string webp_header() {
  std::string chunk = "\x2f";
  put_le32(chunk, 16383u | 16383u << 14);
  chunk += std::string(16, '\0');
  std::string s = "RIFF";
  put_le32(s, uint32_t(4 + 8 + chunk.size()));
  s += "WEBPVP8L";
  put_le32(s, uint32_t(chunk.size()));
  return s + chunk;
}

TEST(SizeLimit, HeadersClaimingTooManyPixelsAreRefusedBeforeDecoding) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  const std::string huge = "image of 20000 \xC3\x97 20000 pixels is too large";
  const Case cases[] = {
      {"claim.png", png_header(20000, 20000), huge.c_str()},
      {"claim.jpg", jpeg_header(dir.path(), 20000, 20000), huge.c_str()},
      {"claim.tif", tiff_header(dir.path(), 20000, 20000), huge.c_str()},
      {"claim.gif", gif_header(20000, 20000), huge.c_str()},
      {"claim.bmp", bmp_header(20000, 20000), huge.c_str()},
      {"claim.webp", webp_header(), "image of 16384 \xC3\x97 16384 pixels is too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_LT(c.bytes.size(), 4096u) << "a tiny file";
    const fs::path p = dir / c.name;
    testing_support::write_file(p, c.bytes);
    auto decoded = decode_file(p, *format_from_extension(p));
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().display, c.error);
    EXPECT_TRUE(is_too_large_error(decoded.error()));
    auto thumb = get_image_thumbnail_base64(p, 500);
    ASSERT_FALSE(thumb.ok());
    EXPECT_EQ(thumb.error().display, c.error);
  }
  // A header of a size the limits allow is read on to its (missing) data.
  testing_support::write_file(dir / "fine.png", png_header(4000, 3000));
  auto fine = decode_file(dir / "fine.png", ImageFormat::Png);
  ASSERT_FALSE(fine.ok());
  EXPECT_FALSE(is_too_large_error(fine.error())) << fine.error().display;
}

// The limits leave room for the largest camera files: 150 megapixels of
// 16-bit RGB from a medium-format back, or 8-bit RGBA at 200 megapixels.
TEST(SizeLimit, TheLargestCameraImagesAreTaken) {
  struct Case {
    uint64_t w, h, bytes_per_pixel;
    bool taken;
  };
  const Case cases[] = {
      {14204, 10652, 6, true},   // 151 MP, 16-bit RGB
      {14204, 10652, 8, false},  // the same with 16-bit alpha: 1.2 GB
      {20000, 10000, 4, true},   // 200 MP, 8-bit RGBA
      {20000, 10001, 1, false}, {20000, 20000, 1, false},
  };
  for (const auto& c : cases) {
    auto refused = detail::size_refusal(ImageFormat::Tiff, c.w, c.h, c.bytes_per_pixel);
    EXPECT_EQ(!refused, c.taken) << c.w << " x " << c.h << " x " << c.bytes_per_pixel;
    if (refused) {
      EXPECT_EQ(refused->display,
                "image of " + std::to_string(c.w) + " \xC3\x97 " + std::to_string(c.h) + " pixels is too large");
    }
  }
}

}  // namespace
