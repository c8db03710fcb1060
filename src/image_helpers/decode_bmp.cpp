// BMP and ICO: Windows bitmaps (1, 4, 8, 16, 24 and 32 bits, uncompressed,
// with bit fields or run-length encoded) and icon files holding bitmaps or
// PNG images.
#include <cstring>

#include "image_helpers/decode_internal.hpp"

namespace image_helpers::detail {
namespace {

// Turns BMP and icon bytes into 8-bit RGB or RGBA images with the top row first. decode_bmp and
// decode_ico check their own container, and both hand a bitmap to decode_dib; an icon entry that
// holds a PNG goes to decode_png instead. decode_dib works in a fixed order: header, size check,
// channel masks, palette, pixel offset, then one loop over the output pixels. Run-length data is
// first expanded to palette indices by expand_rle, so that loop can look colours up in the same
// palette. Numbers are assembled from single bytes, so neither alignment nor host byte order
// matters.
uint32_t le16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t le32(const uint8_t* p) { return le16(p) | le16(p + 2) << 16; }

// The position and width of a channel in a bit-field mask.
struct Field {
  unsigned shift = 0;
  unsigned bits = 0;
  uint32_t mask = 0;
};

// Finds the lowest set bit, then counts the set bits that follow it without a gap: 0x03E0 gives
// shift 5 and bits 5. A zero mask must return early, since the first loop would find no bit to
// stop at; its bits of 0 marks the channel as absent.
Field field_of(uint32_t mask) {
  Field f;
  f.mask = mask;
  if (!mask) return f;
  while (!((mask >> f.shift) & 1)) ++f.shift;
  while (f.shift + f.bits < 32 && ((mask >> (f.shift + f.bits)) & 1)) ++f.bits;
  return f;
}

// Scales a field of any width to 0..255, rounding to nearest: for 5 bits max is 31, so 16 gives
// (4080 + 15) / 31 = 132 and 31 gives 255. The product is taken in 64 bits because a wide field
// times 255 does not fit in 32.
uint8_t extract(uint32_t v, const Field& f) {
  if (!f.bits) return 0;
  const uint32_t x = (v & f.mask) >> f.shift;
  const uint32_t max = f.bits >= 32 ? 0xFFFFFFFFu : (1u << f.bits) - 1;
  return static_cast<uint8_t>((uint64_t(x) * 255 + max / 2) / max);
}

// Expands RLE8 (bpp 8) or RLE4 (bpp 4) data into one palette index per
// pixel, rows in stored order (bottom row first). Pixels that the data
// skips (by a jump or an early end) keep index 0.
Result<std::vector<uint8_t>> expand_rle(const uint8_t* p, size_t n, uint32_t w, uint32_t h, uint32_t bpp,
                                        ImageFormat fmt) {
  std::vector<uint8_t> idx(size_t(w) * h, 0);
  uint32_t x = 0, y = 0;
  size_t i = 0;
  // Pixels past the right edge are dropped, but x still advances, so an overlong run is clipped
  // and does not wrap into the next row. Only an end of line or a jump changes y.
  auto put = [&](uint8_t v) {
    if (x < w && y < h) idx[size_t(y) * w + x] = v;
    ++x;
  };
  while (y < h) {
    if (i + 2 > n) break;  // data ends early: the rest stays index 0
    const uint8_t count = p[i], value = p[i + 1];
    i += 2;
    if (count > 0) {  // a run
      for (uint32_t k = 0; k < count; ++k) {
        // In RLE4 a run alternates the two nibbles of its byte, high one first: count 3 with value
        // 0x12 gives indices 1, 2, 1.
        put(bpp == 8 ? value : uint8_t(k % 2 == 0 ? value >> 4 : value & 0x0F));
      }
      continue;
    }
    switch (value) {
      case 0:  // end of line
        x = 0;
        ++y;
        break;
      case 1:  // end of bitmap
        return idx;
      case 2:  // jump
        if (i + 2 > n) return decode_error(fmt, "the run-length data is truncated");
        // The jump is relative to the current position and may land outside the image; put then
        // drops pixels, and the loop ends once y reaches h.
        x += p[i];
        y += p[i + 1];
        i += 2;
        break;
      default: {  // literal pixels, padded to a 16-bit boundary
        const uint32_t bytes = bpp == 8 ? value : (value + 1u) / 2;
        if (i + bytes > n) return decode_error(fmt, "the run-length data is truncated");
        for (uint32_t k = 0; k < value; ++k) {
          const uint8_t b = p[i + (bpp == 8 ? k : k / 2)];
          put(bpp == 8 ? b : uint8_t(k % 2 == 0 ? b >> 4 : b & 0x0F));
        }
        // The padding byte is not covered by the check above, so i may end one past n; the test at
        // the top of the loop then stops reading. Five RLE4 pixels take 3 bytes plus 1 of padding.
        i += bytes + (bytes & 1);
        break;
      }
    }
  }
  return idx;
}

// Decodes a DIB: the info header at `p` followed by its palette and, unless
// `pixel_offset` says otherwise, its pixels. Inside an icon the height is
// doubled and an AND mask of one bit per pixel follows the colours.
Result<DecodedImage> decode_dib(const uint8_t* p, size_t n, size_t pixel_offset, bool icon, ImageFormat fmt) {
  if (n < 12) return decode_error(fmt, "the bitmap header is truncated");
  const uint32_t header_size = le32(p);
  int64_t width, height;
  uint32_t bpp, compression = 0, colors_used = 0;
  size_t palette_entry = 4;
  // The 12-byte header has 16-bit sizes and palette entries of three bytes; the longer headers use
  // 32-bit sizes and four bytes per entry.
  if (header_size == 12) {
    width = le16(p + 4);
    height = int16_t(le16(p + 6));
    bpp = le16(p + 10);
    palette_entry = 3;
  } else if (header_size >= 40 && header_size <= n) {
    width = int32_t(le32(p + 4));
    height = int32_t(le32(p + 8));
    bpp = le16(p + 14);
    compression = le32(p + 16);
    colors_used = le32(p + 32);
  } else {
    return decode_error(fmt, "unsupported or truncated bitmap header");
  }
  if (header_size > n) return decode_error(fmt, "the bitmap header is truncated");
  bool top_down = false;
  if (height < 0) {
    if (icon) return decode_error(fmt, "invalid icon height");
    top_down = true;
    // A negative height marks rows stored from the top. Negating in 64 bits keeps even the lowest
    // 32-bit value representable.
    height = -height;
  }
  // The halving has to come before the size check and every use of h, as the stored height counts
  // the colour rows and the mask rows together: 64 means a 32-row icon.
  if (icon) height /= 2;
  if (width <= 0) return decode_error(fmt, "image dimensions out of range");
  if (auto refused = size_refusal(fmt, uint64_t(width), uint64_t(height), 4)) return std::move(*refused);
  const uint32_t w = uint32_t(width), h = uint32_t(height);
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) {
    return decode_error(fmt, "unsupported bit count " + std::to_string(bpp));
  }
  Field fr, fg, fb, fa;
  bool bitfields = false;
  if (compression == 3 || compression == 6) {
    if (bpp != 16 && bpp != 32) return decode_error(fmt, "bit fields need 16 or 32 bits per pixel");
    // Offset 40 serves both layouts: the masks follow a 40-byte header directly, and longer
    // headers keep them as fields at the same place.
    size_t masks_at = 40;
    if (header_size < 52 && 40 + 12 > n) return decode_error(fmt, "the bit masks are truncated");
    fr = field_of(le32(p + masks_at));
    fg = field_of(le32(p + masks_at + 4));
    fb = field_of(le32(p + masks_at + 8));
    if ((header_size >= 56 || compression == 6) && masks_at + 16 <= n) fa = field_of(le32(p + masks_at + 12));
    bitfields = true;
  } else if ((compression == 1 && bpp == 8) || (compression == 2 && bpp == 4)) {
    if (icon) return decode_error(fmt, "run-length encoding inside an icon");
    if (top_down) return decode_error(fmt, "a run-length encoded bitmap cannot be top-down");
  } else if (compression != 0) {
    return decode_error(fmt, "unsupported compression " + std::to_string(compression));
  }
  const bool rle = compression == 1 || compression == 2;
  // 16-bit pixels without masks of their own are 5-5-5, so they get fixed masks and share the
  // bit-field path below.
  if (!bitfields && bpp == 16) {
    fr = field_of(0x7C00);
    fg = field_of(0x03E0);
    fb = field_of(0x001F);
    bitfields = true;
  }
  // Palette.
  std::vector<uint8_t> palette;
  if (bpp <= 8) {
    // A colour count of 0 stands for the full table of the bit depth, for example 16 entries at 4
    // bits.
    uint64_t count = colors_used ? colors_used : (1u << bpp);
    if (count > 256) return decode_error(fmt, "invalid palette size");
    size_t pal_at = header_size + ((compression == 3 && header_size == 40) ? 12 : 0);
    if (pal_at + count * palette_entry > n) return decode_error(fmt, "the palette is truncated");
    // The table has 256 entries whatever the file supplies, so any 8-bit index stays in bounds;
    // indices beyond count come out black.
    palette.resize(256 * 3, 0);
    for (uint64_t i = 0; i < count; ++i) {
      const uint8_t* e = p + pal_at + i * palette_entry;
      palette[i * 3] = e[2];
      palette[i * 3 + 1] = e[1];
      palette[i * 3 + 2] = e[0];
    }
    // An offset of 0 means that the caller knows none, as for icons, and the pixels then start
    // right after the palette.
    if (pixel_offset == 0) pixel_offset = pal_at + count * palette_entry;
  } else if (pixel_offset == 0) {
    pixel_offset = header_size + ((bitfields && header_size == 40 && compression == 3) ? 12 : 0);
  }
  // Rows are padded to a multiple of 4 bytes: 5 pixels of 24 bits fill 15 bytes and take (120 +
  // 31) / 32 * 4 = 16.
  const uint64_t stride = ((uint64_t(w) * bpp + 31) / 32) * 4;
  // The length of run-length data is not known up front, so need is 0 here and expand_rle does its
  // own bounds checks.
  const uint64_t need = rle ? 0 : stride * h;
  if (pixel_offset > n || n - pixel_offset < need) return decode_error(fmt, "the pixel data is truncated");
  std::vector<uint8_t> indices;
  if (rle) {
    auto expanded = expand_rle(p + pixel_offset, n - pixel_offset, w, h, bpp, fmt);
    if (!expanded) return std::move(expanded).error();
    indices = std::move(expanded).value();
  }
  const uint64_t mask_stride = ((uint64_t(w) + 31) / 32) * 4;
  // A mask that is missing or cut short is ignored rather than refused. 32-bit icons skip it
  // because their fourth byte already carries alpha.
  const bool have_mask = icon && bpp != 32 && n - pixel_offset >= need + mask_stride * h;
  const bool alpha_channel = (bpp == 32 && (icon || fa.bits)) || have_mask;
  DecodedImage out = make_image8(w, h, alpha_channel ? 4 : 3);
  const uint8_t ch = out.channels;
  bool any_alpha = false;
  for (uint32_t y = 0; y < h; ++y) {
    const uint32_t src_row = top_down ? y : h - 1 - y;
    const uint8_t* row = rle ? nullptr : p + pixel_offset + src_row * stride;
    uint8_t* dst = out.data.data() + size_t(y) * w * ch;
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t r, g, b, a = 255;
      if (rle) {
        const uint32_t i = indices[size_t(src_row) * w + x];
        r = palette[i * 3];
        g = palette[i * 3 + 1];
        b = palette[i * 3 + 2];
      } else if (bpp <= 8) {
        const uint32_t bit = x * bpp;
        // The leftmost pixel sits in the highest bits. At 4 bits, x = 1 gives bit 4 and a shift of
        // 0, which selects the low nibble of the first byte.
        const uint32_t idx = (row[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
        r = palette[idx * 3];
        g = palette[idx * 3 + 1];
        b = palette[idx * 3 + 2];
      } else if (bpp == 24) {
        b = row[x * 3];
        g = row[x * 3 + 1];
        r = row[x * 3 + 2];
      } else if (bitfields) {
        const uint32_t v = bpp == 16 ? le16(row + x * 2) : le32(row + x * 4);
        r = extract(v, fr);
        g = extract(v, fg);
        b = extract(v, fb);
        if (fa.bits) a = extract(v, fa);
      } else {  // 32 bits, BGRX or BGRA in icons
        b = row[x * 4];
        g = row[x * 4 + 1];
        r = row[x * 4 + 2];
        if (icon) a = row[x * 4 + 3];
      }
      if (have_mask) {
        const uint8_t* mrow = p + pixel_offset + need + src_row * mask_stride;
        // A set mask bit makes the pixel fully transparent; its colour is still written.
        if ((mrow[x / 8] >> (7 - x % 8)) & 1) a = 0;
      }
      if (a != 255) any_alpha = true;
      dst[x * ch] = r;
      dst[x * ch + 1] = g;
      dst[x * ch + 2] = b;
      if (ch == 4) dst[x * ch + 3] = a;
    }
  }
  // A 32-bit icon whose alpha bytes are all zero is an opaque image.
  if (ch == 4 && bpp == 32 && icon && !any_alpha) {
    // nothing: every alpha was 255
  } else if (ch == 4 && bpp == 32 && icon) {
    bool all_zero = true;
    for (size_t i = 3; i < out.data.size(); i += 4) {
      if (out.data[i]) {
        all_zero = false;
        break;
      }
    }
    // Without this, an icon that leaves its alpha bytes unused would be invisible. One nonzero
    // alpha byte is enough to keep them all as stored.
    if (all_zero) {
      for (size_t i = 3; i < out.data.size(); i += 4) out.data[i] = 255;
    }
  }
  return out;
}

}  // namespace

// The stored offset counts from the start of the file, while decode_dib counts from the info
// header 14 bytes in, so 54 becomes 40. The lower limit of 26 also means that decode_dib gets at
// least 12 and does not work out an offset itself.
Result<DecodedImage> decode_bmp(const uint8_t* p, size_t n) {
  if (n < 14 + 12) return decode_error(ImageFormat::Bmp, "the file is too short for a bitmap");
  if (p[0] != 'B' || p[1] != 'M') return decode_error(ImageFormat::Bmp, "no BMP signature");
  const uint32_t offset = le32(p + 10);
  if (offset < 14 + 12 || offset > n) return decode_error(ImageFormat::Bmp, "invalid pixel data offset");
  return decode_dib(p + 14, n - 14, offset - 14, false, ImageFormat::Bmp);
}

Result<DecodedImage> decode_ico(const uint8_t* p, size_t n) {
  if (n < 6) return decode_error(ImageFormat::Ico, "the file is too short for an icon");
  if (le16(p) != 0 || le16(p + 2) != 1) return decode_error(ImageFormat::Ico, "no icon signature");
  const uint32_t count = le16(p + 4);
  if (count == 0) return decode_error(ImageFormat::Ico, "the icon holds no images");
  if (6 + uint64_t(count) * 16 > n) return decode_error(ImageFormat::Ico, "the icon directory is truncated");
  // The largest entry, the one with the most bits on a tie.
  int best = -1;
  uint64_t best_score = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* e = p + 6 + i * 16;
    // A side is stored in one byte, where 0 stands for 256. These values only rank the entries;
    // the decoded size comes from the image itself.
    const uint64_t w = e[0] ? e[0] : 256, h = e[1] ? e[1] : 256, bits = le16(e + 6);
    // Area sits above the low 8 bits, so depth decides only between equal areas: 32 × 32 at 32
    // bits scores 262176, at 8 bits 262152. On a full tie the earlier entry stays.
    const uint64_t score = (w * h) << 8 | bits;
    if (best < 0 || score > best_score) {
      best = int(i);
      best_score = score;
    }
  }
  const uint8_t* e = p + 6 + best * 16;
  const uint32_t size = le32(e + 8), offset = le32(e + 12);
  // Testing offset first keeps n - offset from wrapping around. The minimum of 8 bytes covers the
  // signature comparison below.
  if (offset > n || size > n - offset || size < 8) return decode_error(ImageFormat::Ico, "the icon image is truncated");
  const uint8_t* img = p + offset;
  static const uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (std::memcmp(img, kPng, 8) == 0) {
    auto png = decode_png(img, size);
    // The PNG decoder's message is wrapped again so that the error names the icon format, which is
    // what the caller asked for.
    if (!png) return decode_error(ImageFormat::Ico, std::move(png).error().display);
    return png;
  }
  return decode_dib(img, size, 0, true, ImageFormat::Ico);
}

}  // namespace image_helpers::detail
