/*
 * Turns an RgbImage of tightly packed 8-bit rows, usually the one from quadrants, into an image
 * file and helps the tests check what comes back. BMP and ICO containers are put together byte by
 * byte, while the other formats go through their libraries. jpeg_bytes supplies both JPEG files
 * and the preview in a DNG, and exif_block carries the orientation for JPEG and WebP. Orientation
 * is written as a tag and the pixels stay as they are, so a reader has to apply it. On the way
 * back, base64_decode, quadrant_colour and near take a reply down to a colour comparison.
 */
#include "image_fixtures.hpp"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <gif_lib.h>
#include <png.h>
#include <libheif/heif.h>
#include <tiffio.h>
#include <webp/encode.h>
#include <webp/mux.h>

namespace fixtures {
namespace {

// A file that could not be opened leaves the stream in its error state, so the one check after the
// write catches that case too.
void put(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
}
std::string str(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }
// Appends the low byte first and drops what lies above 16 bits: 0x0112 becomes the bytes 12 01.
void le16(std::string& s, uint32_t v) {
  s += char(v & 255);
  s += char((v >> 8) & 255);
}
// The low half goes first, so 40 becomes 28 00 00 00 in hexadecimal.
void le32(std::string& s, uint32_t v) {
  le16(s, v & 0xFFFF);
  le16(s, v >> 16);
}

// JPEG loses detail, so decoded colours have to be compared with near and not for equality.
std::string jpeg_bytes(const RgbImage& img) {
  auto r = image_helpers::encode_jpeg(img, 95);
  if (!r) throw std::runtime_error(r.error().display);
  return str(*r);
}

}  // namespace

RgbImage quadrants(uint32_t w, uint32_t h) {
  RgbImage img;
  img.width = w;
  img.height = h;
  img.pixels.resize(size_t(w) * h * 3);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      // The halves are cut by integer division. With an odd width of 5 the left side gets columns
      // 0 and 1 and the right side gets columns 2 to 4.
      const bool right = x >= w / 2, bottom = y >= h / 2;
      Rgb c = !bottom ? (right ? kGreen : kRed) : (right ? kWhite : kBlue);
      uint8_t* px = &img.pixels[(size_t(y) * w + x) * 3];
      px[0] = uint8_t(c.r);
      px[1] = uint8_t(c.g);
      px[2] = uint8_t(c.b);
    }
  }
  return img;
}

std::string exif_block(int orientation) {
  // The length is given because the literal contains zero bytes; without it the string would end
  // after Exif.
  std::string s("Exif\0\0", 6);
  s += "II";
  le16(s, 42);
  // Offsets count from the II mark and not from the Exif prefix. The directory follows the 8-byte
  // header directly, hence 8.
  le32(s, 8);
  le16(s, 1);
  le16(s, 0x0112);
  // Type 3 is a 16-bit number with a count of 1. It fits into the entry's 4-byte value field, so
  // the value stands there itself, followed by two bytes of padding.
  le16(s, 3);
  le32(s, 1);
  le16(s, uint32_t(orientation));
  le16(s, 0);
  // A next-directory offset of zero ends the chain. The whole block is 6 + 8 + 2 + 12 + 4 = 32
  // bytes.
  le32(s, 0);
  return s;
}

void write_jpeg(const fs::path& p, const RgbImage& img, int orientation) {
  std::string bytes = jpeg_bytes(img);
  if (orientation > 0) {
    const std::string exif = exif_block(orientation);
    std::string app1 = "\xFF\xE1";
    // The segment length counts its own two bytes but not the marker. For the 32-byte block it is
    // 34, written high byte first (00 22), unlike the little-endian numbers inside the block.
    const uint32_t len = uint32_t(exif.size() + 2);
    app1 += char(len >> 8);
    app1 += char(len & 255);
    app1 += exif;
    // The first two bytes are the start-of-image marker, which must stay in front, so the segment
    // goes in right after it.
    bytes.insert(2, app1);
  }
  put(p, bytes);
}

// When both flags are set, sixteen_bit wins and no alpha is written.
void write_png(const fs::path& p, const RgbImage& img, bool alpha, bool sixteen_bit) {
  png_image image;
  // libpng's simplified interface expects the structure zeroed, with its opaque pointer null,
  // before the version and the size are filled in.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = img.width;
  image.height = img.height;
  const size_t n = size_t(img.width) * img.height;
  if (sixteen_bit) {
    image.format = PNG_FORMAT_LINEAR_RGB;
    std::vector<uint16_t> px(n * 3);
    // 65535 / 255 = 257, so the factor maps 0 to 0 and 255 to 65535 exactly.
    for (size_t i = 0; i < n * 3; ++i) px[i] = uint16_t(img.pixels[i] * 257);
    if (!png_image_write_to_file(&image, p.c_str(), 0, px.data(), 0, nullptr)) throw std::runtime_error(image.message);
    return;
  }
  image.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  std::vector<uint8_t> px;
  if (alpha) {
    px.resize(n * 4);
    for (size_t i = 0; i < n; ++i) {
      std::memcpy(&px[i * 4], &img.pixels[i * 3], 3);
      // Pixels with an even index are opaque and those with an odd index fully transparent. The
      // colour bytes stay in both, so a reader that drops alpha still sees the quadrants.
      px[i * 4 + 3] = uint8_t(i % 2 ? 0 : 255);
    }
  } else {
    px = img.pixels;
  }
  if (!png_image_write_to_file(&image, p.c_str(), 0, px.data(), 0, nullptr)) throw std::runtime_error(image.message);
}

void write_bmp(const fs::path& p, const RgbImage& img, int bits) {
  const uint32_t w = img.width, h = img.height;
  // Rows are padded to a multiple of four bytes. With w = 5 and 24 bits, (120 + 31) / 32 = 4
  // words, so 16 bytes hold the 15 bytes of pixels.
  const uint32_t stride = ((w * uint32_t(bits) + 31) / 32) * 4;
  const uint32_t palette = bits == 8 ? 256 * 4 : 0;
  // The pixels start behind the 14-byte file header, the 40-byte info header and the palette: at
  // 54 without a palette, at 1078 with one.
  const uint32_t offset = 14 + 40 + palette;
  std::string s = "BM";
  le32(s, offset + stride * h);
  le32(s, 0);
  le32(s, offset);
  le32(s, 40);
  le32(s, w);
  le32(s, h);
  le16(s, 1);
  le16(s, uint32_t(bits));
  le32(s, 0);
  le32(s, stride * h);
  le32(s, 2835);
  le32(s, 2835);
  le32(s, bits == 8 ? 256 : 0);
  le32(s, 0);
  // 8 bits: a palette of 4 colours with index by quadrant colour.
  const Rgb pal[4] = {kRed, kGreen, kBlue, kWhite};
  if (bits == 8) {
    for (int i = 0; i < 256; ++i) {
      // The four colours repeat through all 256 entries, so the indices 0 to 3 used below name the
      // quadrant colours. An entry is stored as blue, green, red and a zero byte.
      const Rgb c = pal[i % 4];
      s += char(c.b);
      s += char(c.g);
      s += char(c.r);
      s += '\0';
    }
  }
  for (uint32_t row = 0; row < h; ++row) {
    // A positive height in the header means that the bottom row is stored first, so the rows are
    // walked backwards.
    const uint32_t y = h - 1 - row;
    std::string line;
    for (uint32_t x = 0; x < w; ++x) {
      const uint8_t* px = &img.pixels[(size_t(y) * w + x) * 3];
      if (bits == 8) {
        // A colour outside the palette keeps index 0 and comes out red, so 8-bit files are
        // faithful only for images made of the four quadrant colours.
        int idx = 0;
        for (int i = 0; i < 4; ++i) {
          if (pal[i].r == px[0] && pal[i].g == px[1] && pal[i].b == px[2]) idx = i;
        }
        line += char(idx);
      } else {
        line += char(px[2]);
        line += char(px[1]);
        line += char(px[0]);
        if (bits == 32) line += '\xFF';
      }
    }
    // Fills the row up to the stride with zero bytes; without this the following rows would shift.
    line.resize(stride, '\0');
    s += line;
  }
  put(p, s);
}

void write_gif(const fs::path& p, const RgbImage& img) {
  int err = 0;
  GifFileType* gif = EGifOpenFileName(p.c_str(), false, &err);
  if (!gif) throw std::runtime_error("gif open");
  // The order defines the indices written below. giflib wants a colour map whose size is a power
  // of two, which four is.
  GifColorType colors[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
  ColorMapObject* map = GifMakeMapObject(4, colors);
  EGifPutScreenDesc(gif, int(img.width), int(img.height), 2, 0, map);
  // No local colour map is passed, so the image uses the one from the screen descriptor. Both
  // descriptors have to be written before the first line of pixels.
  EGifPutImageDesc(gif, 0, 0, int(img.width), int(img.height), false, nullptr);
  std::vector<GifPixelType> line(img.width);
  for (uint32_t y = 0; y < img.height; ++y) {
    for (uint32_t x = 0; x < img.width; ++x) {
      const uint8_t* px = &img.pixels[(size_t(y) * img.width + x) * 3];
      // As in the 8-bit BMP, an unknown colour falls back to index 0, red.
      int idx = 0;
      for (int i = 0; i < 4; ++i) {
        if (colors[i].Red == px[0] && colors[i].Green == px[1] && colors[i].Blue == px[2]) idx = i;
      }
      line[x] = GifPixelType(idx);
    }
    EGifPutLine(gif, line.data(), int(img.width));
  }
  // giflib made its own copy of the map for the screen descriptor, so this one is still the
  // function's to free.
  GifFreeMapObject(map);
  EGifCloseFile(gif, &err);
}

void write_ico(const fs::path& p, const RgbImage& img, bool png_entry) {
  std::string data;
  const uint32_t w = img.width, h = img.height;
  if (png_entry) {
    image_helpers::RgbaImage rgba{w, h, {}};
    for (size_t i = 0; i < size_t(w) * h; ++i) {
      rgba.pixels.insert(rgba.pixels.end(), img.pixels.begin() + i * 3, img.pixels.begin() + i * 3 + 3);
      rgba.pixels.push_back(255);
    }
    data = str(*image_helpers::encode_png(rgba));
  } else {
    // An icon's bitmap entry starts with the 40-byte info header; the BM file header is left out.
    le32(data, 40);
    le32(data, w);
    // The header states twice the height because the colour rows are followed by a mask of the
    // same size. The directory entry below holds the real height.
    le32(data, h * 2);
    le16(data, 1);
    le16(data, 32);
    le32(data, 0);
    le32(data, 0);
    le32(data, 0);
    le32(data, 0);
    le32(data, 0);
    le32(data, 0);
    for (uint32_t row = 0; row < h; ++row) {
      const uint32_t y = h - 1 - row;
      for (uint32_t x = 0; x < w; ++x) {
        const uint8_t* px = &img.pixels[(size_t(y) * w + x) * 3];
        data += char(px[2]);
        data += char(px[1]);
        data += char(px[0]);
        data += '\xFF';
      }
    }
    // The mask has one bit per pixel with rows padded to four bytes, so a width of 20 takes 4
    // bytes per row. Zero bits mean visible.
    data.append(size_t(((w + 31) / 32) * 4) * h, '\0');  // AND mask: all visible
  }
  std::string s;
  le16(s, 0);
  le16(s, 1);
  le16(s, 1);
  // The size field is a single byte, and the format uses 0 to stand for 256.
  s += char(w >= 256 ? 0 : w);
  s += char(h >= 256 ? 0 : h);
  s += '\0';
  s += '\0';
  le16(s, 1);
  le16(s, 32);
  le32(s, uint32_t(data.size()));
  // The data starts right after the 6-byte header and the single 16-byte directory entry, at 22.
  le32(s, 6 + 16);
  put(p, s + data);
}

void write_tiff(const fs::path& p, const RgbImage& img, int orientation) {
  TIFF* t = TIFFOpen(p.c_str(), "w");
  if (!t) throw std::runtime_error("tiff open");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, img.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, img.height);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  TIFFSetField(t, TIFFTAG_ORIENTATION, orientation);
  // Strips of 8 rows split a taller image, so 40 rows give 5 strips and a reader has to put them
  // together.
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 8);
  // The tags have to be complete before the first row, and LZW strips are written from top to
  // bottom.
  for (uint32_t y = 0; y < img.height; ++y) {
    TIFFWriteScanline(t, const_cast<uint8_t*>(&img.pixels[size_t(y) * img.width * 3]), y, 0);
  }
  TIFFClose(t);
}

void write_webp(const fs::path& p, const RgbImage& img, int orientation) {
  uint8_t* out = nullptr;
  // libwebp allocates the output. It is copied into a string and then released with WebPFree; a
  // size of zero reports failure.
  const size_t n = WebPEncodeLosslessRGB(img.pixels.data(), int(img.width), int(img.height), int(img.width * 3), &out);
  if (!n) throw std::runtime_error("webp encode");
  std::string bytes(reinterpret_cast<char*>(out), n);
  WebPFree(out);
  if (orientation > 0) {
    WebPMux* mux = WebPMuxNew();
    WebPData image{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
    WebPMuxSetImage(mux, &image, 1);
    // The EXIF chunk of WebP holds the TIFF structure alone, so the 6-byte prefix that JPEG needs
    // is cut off.
    const std::string exif = exif_block(orientation).substr(6);
    WebPData chunk{reinterpret_cast<const uint8_t*>(exif.data()), exif.size()};
    WebPMuxSetChunk(mux, "EXIF", &chunk, 1);
    WebPData assembled;
    WebPDataInit(&assembled);
    if (WebPMuxAssemble(mux, &assembled) != WEBP_MUX_OK) throw std::runtime_error("webp mux");
    // The assembled file lies in memory that libwebp allocated, so it is copied before it is
    // cleared.
    bytes.assign(reinterpret_cast<const char*>(assembled.bytes), assembled.size);
    WebPDataClear(&assembled);
    WebPMuxDelete(mux);
  }
  put(p, bytes);
}

void write_heif(const fs::path& p, const RgbImage& img, bool avif) {
  heif_context* ctx = heif_context_alloc();
  heif_encoder* enc = nullptr;
  heif_error e = heif_context_get_encoder_for_format(ctx, avif ? heif_compression_AV1 : heif_compression_HEVC, &enc);
  if (e.code) throw std::runtime_error(e.message);
  heif_encoder_set_lossy_quality(enc, 90);
  heif_image* image = nullptr;
  heif_image_create(int(img.width), int(img.height), heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image);
  heif_image_add_plane(image, heif_channel_interleaved, int(img.width), int(img.height), 8);
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
  for (uint32_t y = 0; y < img.height; ++y) {
    // libheif chooses the stride of the plane, which may be larger than three bytes per pixel, so
    // the rows are copied one at a time.
    std::memcpy(plane + size_t(y) * stride, &img.pixels[size_t(y) * img.width * 3], img.width * 3);
  }
  e = heif_context_encode_image(ctx, image, enc, nullptr, nullptr);
  if (e.code) throw std::runtime_error(e.message);
  e = heif_context_write_to_file(ctx, p.c_str());
  if (e.code) throw std::runtime_error(e.message);
  heif_image_release(image);
  heif_encoder_release(enc);
  heif_context_free(ctx);
}

namespace {

// The tags of a DNG's first directory: a w × h colour filter array of
// 16-bit samples, with the camera's name and the orientation tag.
void set_dng_tags(TIFF* t, uint32_t w, uint32_t h, int orientation, const char* model) {
  static const uint8_t kVersion[4] = {1, 4, 0, 0};
  TIFFSetField(t, TIFFTAG_SUBFILETYPE, 0);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, 32803);  // colour filter array
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_ORIENTATION, orientation);
  TIFFSetField(t, TIFFTAG_MAKE, "Korvel");
  TIFFSetField(t, TIFFTAG_MODEL, model);
  TIFFSetField(t, TIFFTAG_DNGVERSION, kVersion);
  // libtiff copies the values it is given, so the temporary string may end with this statement.
  TIFFSetField(t, TIFFTAG_UNIQUECAMERAMODEL, (std::string("Korvel ") + model).c_str());
  static const uint16_t kDim[2] = {2, 2};
  // The 2 x 2 pattern is red, green in the first row and green, blue in the second.
  static const uint8_t kPattern[4] = {0, 1, 1, 2};
  // The dimension tag has a fixed length of two and takes no count, while the pattern and the
  // matrix below need theirs as an extra argument.
  TIFFSetField(t, TIFFTAG_CFAREPEATPATTERNDIM, kDim);
  TIFFSetField(t, TIFFTAG_CFAPATTERN, 4, kPattern);
  static const float kMatrix[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  TIFFSetField(t, TIFFTAG_COLORMATRIX1, 9, kMatrix);
}

}  // namespace

void write_sensor_dng(const fs::path& p, uint32_t w, uint32_t h, int orientation) {
  TIFF* t = TIFFOpen(p.c_str(), "w");
  if (!t) throw std::runtime_error("dng open");
  set_dng_tags(t, w, h, orientation, "Test Back");
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 64);
  std::vector<uint16_t> row(w);
  for (uint32_t y = 0; y < h; ++y) {
    // Neighbours differ by 7 across and 3 down: 1000 at the origin, 1007 to its right, 1003 below
    // it. The remainder keeps samples from 1000 to 4999; at x = 572 in the first row, 4004 wraps
    // to 4 and gives 1004.
    for (uint32_t x = 0; x < w; ++x) row[x] = uint16_t(1000 + (x * 7 + y * 3) % 4000);
    if (TIFFWriteScanline(t, row.data(), y, 0) < 0) throw std::runtime_error("dng write");
  }
  TIFFClose(t);
}

void write_dng(const fs::path& p, const RgbImage* preview, int orientation) {
  TIFF* t = TIFFOpen(p.c_str(), "w");
  if (!t) throw std::runtime_error("dng open");
  const uint32_t rw = 64, rh = 64;  // the reader refuses raw images under 22 pixels
  set_dng_tags(t, rw, rh, orientation, "Test Camera");
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rh);
  // The raw data is one flat value, so the coloured quadrants in a result can only come from the
  // preview.
  std::vector<uint16_t> raw(size_t(rw) * rh, 2000);
  // ROWSPERSTRIP equals the height, so strip 0 is the whole image. The size is in bytes, two per
  // sample.
  TIFFWriteEncodedStrip(t, 0, raw.data(), tmsize_t(raw.size() * 2));
  if (preview) {
    // Finishes the first directory and starts an empty one, so the tags set from here on describe
    // the preview. The orientation stays in the first directory.
    TIFFWriteDirectory(t);
    const std::string jpeg = jpeg_bytes(*preview);
    TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_REDUCEDIMAGE);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, preview->width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, preview->height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, preview->height);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
    // The data is a finished JPEG stream, so it is stored raw; the encoding call would compress it
    // a second time. One stream needs one strip, hence ROWSPERSTRIP above is the full height.
    TIFFWriteRawStrip(t, 0, const_cast<char*>(jpeg.data()), tmsize_t(jpeg.size()));
  }
  TIFFClose(t);
}

// Raw extensions such as .nef and .cr2 get the same DNG content. An extension without a writer
// throws, so a mistyped name does not pass unnoticed.
void write_any(const fs::path& p, const RgbImage& img) {
  auto ext = p.extension().string();
  // The cast matters because tolower is undefined for negative values, which a plain char may
  // hold.
  for (auto& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".jpg" || ext == ".jpeg") write_jpeg(p, img);
  else if (ext == ".png") write_png(p, img);
  else if (ext == ".bmp") write_bmp(p, img);
  else if (ext == ".gif") write_gif(p, img);
  else if (ext == ".ico") write_ico(p, img, true);
  else if (ext == ".tiff") write_tiff(p, img);
  else if (ext == ".webp") write_webp(p, img);
  else if (ext == ".avif") write_heif(p, img, true);
  else if (ext == ".heic" || ext == ".heif") write_heif(p, img, false);
  else if (ext == ".dng" || ext == ".nef" || ext == ".cr2") write_dng(p, &img);
  else throw std::runtime_error("no writer for " + p.string());
}

Rgb quadrant_colour(const std::vector<uint8_t>& px, uint32_t w, uint32_t h, int channels, int q) {
  // The lowest bit of q picks the column and the next one the row. For 60 x 40 and q = 3 the
  // sample lies at x = 45, y = 30, well away from the edges where lossy formats blend colours.
  const uint32_t x = (q % 2) ? w * 3 / 4 : w / 4, y = (q / 2) ? h * 3 / 4 : h / 4;
  const uint8_t* p = &px[(size_t(y) * w + x) * channels];
  // Grey pixels, with or without alpha, repeat their one value for all three channels.
  if (channels < 3) return {p[0], p[0], p[0]};
  return {p[0], p[1], p[2]};
}

// The tolerance applies to each channel by itself, not to the sum of the differences.
bool near(Rgb a, Rgb b, int tol) {
  return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol;
}

std::vector<uint8_t> base64_decode(const std::string& text) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4) throw std::runtime_error("base64 length not a multiple of four");
  std::vector<uint8_t> out;
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // Padding is accepted only in the last group, at its third or fourth place. The pad test in
      // the next branch refuses a letter after an equals sign, as in QQ=A.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
      } else if ((v[k] = val(c)) < 0 || pad) {
        throw std::runtime_error("bad base64 character");
      }
    }
    // Four 6-bit values make 24 bits. QUJD gives 16, 20, 9 and 3, which join to 0x414243, the text
    // ABC.
    const uint32_t n = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
    out.push_back(uint8_t(n >> 16));
    // Each equals sign takes one byte off the last group, so two of them leave a single byte.
    if (pad < 2) out.push_back(uint8_t(n >> 8));
    if (pad < 1) out.push_back(uint8_t(n));
  }
  return out;
}

}  // namespace fixtures
