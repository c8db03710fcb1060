// Exports keep the source's colour profile: a photo in a wide-gamut space
// must not come out read as sRGB. Each written file's profile is read back
// with the format's own library and compared byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <jxl/decode.h>
#include <libheif/heif.h>
#include <png.h>
#include <tiffio.h>
#include <webp/mux.h>

#include "export_test_support.hpp"
#include "image_helpers/encode.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using export_testing::image_of;
using export_testing::run;
using testing_support::read_file;
using testing_support::TempDir;

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) b[at + k] = uint8_t(v >> (24 - 8 * k));
}
uint32_t s15(double v) { return uint32_t(int32_t(v * 65536.0 + (v < 0 ? -0.5 : 0.5))); }

// A display profile with wide-gamut (Display P3) primaries and sampled tone
// curves: a real RGB matrix profile that every library takes, and that no
// library can mistake for a named colour space it would write in its place.
std::vector<uint8_t> wide_gamut_profile() {
  const char* sigs[] = {"wtpt", "rXYZ", "gXYZ", "bXYZ", "rTRC", "gTRC", "bTRC"};
  const double xyz[4][3] = {{0.9642, 1.0, 0.8249},
                            {0.5151, 0.2412, -0.0011},
                            {0.2920, 0.6922, 0.0419},
                            {0.1571, 0.0666, 0.7841}};
  const size_t table = 128 + 4 + 12 * 7;
  const size_t curve_at = table + 4 * 20;
  const int points = 16;
  const size_t curve_size = 12 + 2 * points;
  std::vector<uint8_t> b(curve_at + curve_size, 0);
  put32(b, 0, uint32_t(b.size()));
  put32(b, 8, 0x02100000);
  std::memcpy(&b[12], "mntrRGB XYZ ", 12);
  b[25] = 0xE8;  // 2024-01-01
  b[24] = 0x07;
  b[27] = 1;
  b[29] = 1;
  std::memcpy(&b[36], "acsp", 4);
  put32(b, 68, s15(0.9642));
  put32(b, 72, s15(1.0));
  put32(b, 76, s15(0.8249));
  put32(b, 128, 7);
  for (int t = 0; t < 7; ++t) {
    std::memcpy(&b[132 + 12 * t], sigs[t], 4);
    put32(b, 136 + 12 * t, uint32_t(t < 4 ? table + 20 * t : curve_at));
    put32(b, 140 + 12 * t, uint32_t(t < 4 ? 20 : curve_size));
  }
  for (int t = 0; t < 4; ++t) {
    std::memcpy(&b[table + 20 * t], "XYZ ", 4);
    for (int c = 0; c < 3; ++c) put32(b, table + 20 * t + 8 + 4 * c, s15(xyz[t][c]));
  }
  std::memcpy(&b[curve_at], "curv", 4);
  put32(b, curve_at + 8, points);
  for (int i = 0; i < points; ++i) {
    const double x = double(i) / (points - 1);
    const auto v = uint16_t(65535.0 * (0.8 * x * x + 0.2 * x) + 0.5);  // neither a gamma nor a named curve
    b[curve_at + 12 + 2 * i] = uint8_t(v >> 8);
    b[curve_at + 13 + 2 * i] = uint8_t(v);
  }
  return b;
}

std::vector<uint8_t> bytes_of(const fs::path& p) {
  const std::string s = read_file(p);
  return {s.begin(), s.end()};
}

std::vector<uint8_t> jpeg_profile(const fs::path& p) {
  const auto file = bytes_of(p);
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, file.data(), file.size());
  jpeg_save_markers(&cinfo, JPEG_APP0 + 2, 0xFFFF);
  jpeg_read_header(&cinfo, TRUE);
  JOCTET* data = nullptr;
  unsigned int size = 0;
  std::vector<uint8_t> out;
  if (jpeg_read_icc_profile(&cinfo, &data, &size)) out.assign(data, data + size);
  std::free(data);
  jpeg_destroy_decompress(&cinfo);
  return out;
}

std::vector<uint8_t> png_profile(const fs::path& p) {
  FILE* f = std::fopen(p.c_str(), "rb");
  if (!f) return {};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::vector<uint8_t> out;
  if (!setjmp(png_jmpbuf(png))) {
    png_init_io(png, f);
    png_read_info(png, info);
    png_charp name = nullptr;
    int compression = 0;
    png_bytep data = nullptr;
    png_uint_32 size = 0;
    if (png_get_iCCP(png, info, &name, &compression, &data, &size)) out.assign(data, data + size);
  }
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
  return out;
}

std::vector<uint8_t> tiff_profile(const fs::path& p) {
  TIFF* tif = TIFFOpen(p.c_str(), "r");
  if (!tif) return {};
  uint32_t size = 0;
  void* data = nullptr;
  std::vector<uint8_t> out;
  if (TIFFGetField(tif, TIFFTAG_ICCPROFILE, &size, &data) == 1)
    out.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
  TIFFClose(tif);
  return out;
}

std::vector<uint8_t> webp_profile(const fs::path& p) {
  const auto file = bytes_of(p);
  const WebPData data{file.data(), file.size()};
  WebPMux* mux = WebPMuxCreate(&data, 0);
  if (!mux) return {};
  WebPData chunk;
  std::vector<uint8_t> out;
  if (WebPMuxGetChunk(mux, "ICCP", &chunk) == WEBP_MUX_OK) out.assign(chunk.bytes, chunk.bytes + chunk.size);
  WebPMuxDelete(mux);
  return out;
}

std::vector<uint8_t> heif_profile(const fs::path& p) {
  heif_context* ctx = heif_context_alloc();
  heif_image_handle* handle = nullptr;
  std::vector<uint8_t> out;
  if (heif_context_read_from_file(ctx, p.c_str(), nullptr).code == heif_error_Ok &&
      heif_context_get_primary_image_handle(ctx, &handle).code == heif_error_Ok) {
    out.resize(heif_image_handle_get_raw_color_profile_size(handle));
    if (!out.empty() && heif_image_handle_get_raw_color_profile(handle, out.data()).code != heif_error_Ok) out.clear();
  }
  if (handle) heif_image_handle_release(handle);
  heif_context_free(ctx);
  return out;
}

std::vector<uint8_t> jxl_profile(const fs::path& p) {
  const auto file = bytes_of(p);
  JxlDecoder* dec = JxlDecoderCreate(nullptr);
  std::vector<uint8_t> out;
  if (JxlDecoderSubscribeEvents(dec, JXL_DEC_COLOR_ENCODING) == JXL_DEC_SUCCESS &&
      JxlDecoderSetInput(dec, file.data(), file.size()) == JXL_DEC_SUCCESS) {
    for (JxlDecoderStatus st; (st = JxlDecoderProcessInput(dec)) != JXL_DEC_SUCCESS && st != JXL_DEC_ERROR &&
                              st != JXL_DEC_NEED_MORE_INPUT;) {
      if (st != JXL_DEC_COLOR_ENCODING) continue;
      size_t size = 0;
      if (JxlDecoderGetICCProfileSize(dec, nullptr, JXL_COLOR_PROFILE_TARGET_ORIGINAL, &size) == JXL_DEC_SUCCESS) {
        out.resize(size);
        if (JxlDecoderGetColorAsICCProfile(dec, nullptr, JXL_COLOR_PROFILE_TARGET_ORIGINAL, out.data(), size) !=
            JXL_DEC_SUCCESS)
          out.clear();
      }
      break;
    }
  }
  JxlDecoderDestroy(dec);
  return out;
}

struct Format {
  const char* name;  // the form's imageFormat
  const char* extension;
  std::vector<uint8_t> (*profile)(const fs::path&);
};
const Format kFormats[] = {
    {"jpeg", "jpeg", jpeg_profile},  {"png", "png", png_profile},    {"tiff", "tiff", tiff_profile},
    {"webp", "webp", webp_profile},  {"avif", "avif", heif_profile}, {"heic", "heic", heif_profile},
    {"jpeg_xl", "jxl", jxl_profile},
};

// A source with a profile, exported to every format: each file carries the
// same profile; the lossless ones carry the same pixels. Each of the files
// with a decoder here, exported again, hands the profile on in turn, and
// a source without one gets none.
TEST(ExportColourProfiles, EveryFormatCarriesTheSourcesProfile) {
  TempDir dir;
  const std::vector<uint8_t> icc = wide_gamut_profile();
  image_helpers::RgbaImage pixels{24, 16, std::vector<uint8_t>(24 * 16 * 4)};
  for (size_t i = 0; i < pixels.pixels.size(); ++i) pixels.pixels[i] = uint8_t(i % 4 == 3 ? 255 : (i * 37) % 251);
  auto encoded = image_helpers::encode_png(pixels, image_helpers::PngCompression::Compact, icc);
  ASSERT_TRUE(encoded.ok()) << encoded.error().display;
  const fs::path source = dir / "shoot/wide.png";
  fs::create_directories(source.parent_path());
  testing_support::write_file(source, std::string(encoded->begin(), encoded->end()));
  ASSERT_EQ(png_profile(source), icc);
  const auto source_pixels = export_testing::decode(source);

  for (const auto& f : kFormats) {
    SCOPED_TRACE(f.name);
    const fs::path out = dir / "out" / f.name;
    const auto errors = run({image_of(source)}, {{"exportLocation", {{"folderPath", out.string()}}},
                                                 {"fileSettings", {{"imageFormat", f.name}, {"quality", 90}}}});
    ASSERT_TRUE(errors.empty()) << errors[0].error_message;
    const fs::path written = out / (std::string("wide.") + f.extension);
    EXPECT_EQ(f.profile(written), icc);
    if (std::string(f.name) == "png" || std::string(f.name) == "tiff") {
      const auto back = export_testing::decode(written);
      ASSERT_EQ(back.width, source_pixels.width);
      ASSERT_EQ(back.height, source_pixels.height);
      size_t changed = 0;  // colour samples; an opaque alpha channel may be left out
      for (size_t i = 0; i < size_t(back.width) * back.height; ++i)
        for (int c = 0; c < 3; ++c)
          changed += back.pixels[i * back.channels + c] != source_pixels.pixels[i * source_pixels.channels + c];
      EXPECT_EQ(changed, 0u) << "the pixel values were changed";
    }
    if (std::string(f.name) == "jpeg_xl") continue;  // not a source format here
    const auto again = run({image_of(written)},
                           {{"exportLocation", {{"folderPath", (dir / "again" / f.name).string()}}},
                            {"fileSettings", {{"imageFormat", "png"}}}});
    ASSERT_TRUE(again.empty()) << again[0].error_message;
    EXPECT_EQ(png_profile(dir / "again" / f.name / "wide.png"), icc) << "read from a " << f.name << " source";
  }

  image_helpers::RgbaImage plain{8, 8, std::vector<uint8_t>(8 * 8 * 4, 200)};
  const fs::path bare = dir / "shoot/bare.png";
  auto bare_bytes = image_helpers::encode_png(plain);
  ASSERT_TRUE(bare_bytes.ok());
  testing_support::write_file(bare, std::string(bare_bytes->begin(), bare_bytes->end()));
  for (const auto& f : kFormats) {
    SCOPED_TRACE(f.name);
    const fs::path out = dir / "bare" / f.name;
    ASSERT_TRUE(run({image_of(bare)},
                    {{"exportLocation", {{"folderPath", out.string()}}}, {"fileSettings", {{"imageFormat", f.name}}}})
                    .empty());
    if (std::string(f.name) != "jpeg_xl") {  // libjxl always describes the colour space
      EXPECT_TRUE(f.profile(out / (std::string("bare.") + f.extension)).empty());
    }
  }
}

}  // namespace
