// The ICC colour profile embedded in a source file, read from its bytes, so
// that an export can carry it on: pixels of an Adobe RGB or Display P3 photo
// mean other colours than the same values in sRGB.
#include <algorithm>
#include <cstring>
#include <map>

#include <libheif/heif.h>
#include <tiffio.h>
#include <zlib.h>

#include "image_helpers/export_internal.hpp"

namespace image_helpers::export_detail {

namespace {

// PNG chunk lengths are stored high byte first, RIFF ones low byte first. The shifted bytes are
// widened before the shift, so a top byte of 0x80 or more does not reach the sign bit of an int.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint32_t le32(const uint8_t* p) { return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]; }

// APP2 segments "ICC_PROFILE\0", sequence number, count, then a piece of
// the profile; the pieces in the order of their numbers.
std::vector<uint8_t> jpeg_profile(const std::vector<uint8_t>& b) {
  static const char kTag[] = "ICC_PROFILE";  // with its NUL: 12 bytes
  if (b.size() < 4 || b[0] != 0xFF || b[1] != 0xD8) return {};
  // Keyed by sequence number, so the segments may come in any order; a number met twice keeps its
  // later piece.
  std::map<int, std::vector<uint8_t>> pieces;
  int count = 0;
  size_t i = 2;
  while (i + 4 <= b.size()) {
    if (b[i] != 0xFF) break;
    const uint8_t marker = b[i + 1];
    // A 0xFF in front of a marker is padding: step one byte and look again.
    if (marker == 0xFF) {
      ++i;
      continue;
    }
    // These markers stand alone, with no length field to step over.
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      i += 2;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) break;  // the image data: no header follows
    const size_t len = size_t(b[i + 2]) << 8 | b[i + 3];
    // The length counts its own two bytes, so a value below 2 would make seg_len wrap around. A
    // segment that runs past the end stops the walk, and the pieces found so far are still judged
    // below.
    if (len < 2 || i + 2 + len > b.size()) break;
    const uint8_t* seg = b.data() + i + 4;
    const size_t seg_len = len - 2;
    // The tag takes 12 bytes, the number and the count one each; at least one byte of profile must
    // follow.
    if (marker == 0xE2 && seg_len > 14 && std::memcmp(seg, kTag, sizeof kTag) == 0) {
      count = seg[13];
      pieces[seg[12]].assign(seg + 14, seg + seg_len);
    }
    i += 2 + len;
  }
  if (pieces.empty() || int(pieces.size()) != count) return {};
  std::vector<uint8_t> out;
  int expected = 1;
  for (const auto& [number, piece] : pieces) {
    // The map runs in ascending order, so this finds gaps: pieces 1 and 3 with a count of 2 pass
    // the size test but fail here at the second.
    if (number != expected++) return {};
    out.insert(out.end(), piece.begin(), piece.end());
  }
  return out;
}

// The whole of a zlib stream; empty when it is broken or beyond any
// profile's size.
std::vector<uint8_t> inflated(const uint8_t* z, size_t length) {
  // Zeroed fields make zlib use its own allocator and start with no input.
  z_stream s{};
  if (inflateInit(&s) != Z_OK) return {};
  s.next_in = const_cast<Bytef*>(z);
  s.avail_in = uInt(length);
  std::vector<uint8_t> out;
  uint8_t buf[16384];
  int rc = Z_OK;
  // One round fills buf at most once. The loop ends with Z_STREAM_END on success and with any
  // other code on failure, and that code alone decides what is returned.
  while (rc == Z_OK) {
    s.next_out = buf;
    s.avail_out = sizeof buf;
    rc = inflate(&s, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.insert(out.end(), buf, buf + (sizeof buf - s.avail_out));
    // The limit is 64 MiB, tested after each append, so out passes it by less than one buffer.
    // Unused output space with no input left means the stream ended early; a full buffer may still
    // have output waiting, so it gets another round.
    if (out.size() > (size_t{64} << 20)) rc = Z_DATA_ERROR;
    else if (rc == Z_OK && s.avail_in == 0 && s.avail_out != 0) rc = Z_BUF_ERROR;  // cut short
  }
  inflateEnd(&s);
  if (rc != Z_STREAM_END) return {};
  return out;
}

// The iCCP chunk: a name, its NUL, the compression method (0), then the
// profile deflated; the chunk comes before the image data.
std::vector<uint8_t> png_profile(const std::vector<uint8_t>& b) {
  static const uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (b.size() < 8 || std::memcmp(b.data(), kSignature, 8) != 0) return {};
  for (size_t i = 8; i + 12 <= b.size();) {
    const size_t len = be32(&b[i]);
    // A chunk is 12 bytes (length, type, checksum) plus its data. The loop condition keeps the
    // subtraction from wrapping, which adding to len would not promise where size_t has 32 bits.
    if (len > b.size() - i - 12) break;
    const uint8_t* type = &b[i + 4];
    const uint8_t* data = &b[i + 8];
    if (std::memcmp(type, "IDAT", 4) == 0 || std::memcmp(type, "IEND", 4) == 0) break;
    if (std::memcmp(type, "iCCP", 4) == 0) {
      // The name's NUL is looked for within the first 80 bytes of the data. Both the NUL and the
      // method byte must lie inside the chunk before nul[1] is read. With the NUL at offset 3 of
      // 100 bytes, the stream starts at 5 and has 95 bytes.
      const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(data, 0, std::min<size_t>(len, 80)));
      if (!nul || size_t(nul - data) + 2 > len || nul[1] != 0) return {};
      const uint8_t* z = nul + 2;
      return inflated(z, len - size_t(z - data));
    }
    i += 12 + len;
  }
  return {};
}

// The "ICCP" chunk of a RIFF WebP file.
std::vector<uint8_t> webp_profile(const std::vector<uint8_t>& b) {
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WEBP", 4) != 0) return {};
  for (size_t i = 12; i + 8 <= b.size();) {
    const size_t len = le32(&b[i + 4]);
    if (len > b.size() - i - 8) break;
    if (std::memcmp(&b[i], "ICCP", 4) == 0) return {b.begin() + long(i + 8), b.begin() + long(i + 8 + len)};
    // RIFF pads odd chunks to an even length: 5 bytes of data advance by 8 + 5 + 1 = 14. The pad
    // byte is not part of len, so it never enters the profile.
    i += 8 + len + (len & 1);
  }
  return {};
}

// ---- TIFF, read through libtiff from memory.

struct MemReader {
  // Not owned: the bytes must outlive the TIFF handle that reads through this struct.
  const std::vector<uint8_t>* bytes;
  uint64_t pos = 0;
};
// At or past the end it reads 0 bytes, so a position that mem_seek left beyond the data does no
// harm here.
tsize_t mem_read(thandle_t h, tdata_t buf, tsize_t size) {
  auto* f = static_cast<MemReader*>(h);
  if (f->pos >= f->bytes->size()) return 0;
  const size_t n = std::min<uint64_t>(uint64_t(size), f->bytes->size() - f->pos);
  std::memcpy(buf, f->bytes->data() + f->pos, n);
  f->pos += n;
  return tsize_t(n);
}
tsize_t mem_write(thandle_t, tdata_t, tsize_t) { return 0; }
toff_t mem_seek(thandle_t h, toff_t off, int whence) {
  auto* f = static_cast<MemReader*>(h);
  const uint64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f->pos : f->bytes->size();
  // toff_t is unsigned, so a step backwards arrives as a huge number. Adding it wraps to the right
  // place: base 100 and offset -10 give 90. A step to before the start is refused first.
  const int64_t signed_off = int64_t(off);
  if (whence != SEEK_SET && signed_off < 0 && uint64_t(-signed_off) > base) return toff_t(-1);
  f->pos = base + off;
  return f->pos;
}
int mem_close(thandle_t) { return 0; }
toff_t mem_size(thandle_t h) { return static_cast<MemReader*>(h)->bytes->size(); }
// Returning 0 says that no mapping is available, so libtiff goes through mem_read and mem_seek.
int mem_map(thandle_t, tdata_t*, toff_t*) { return 0; }
void mem_unmap(thandle_t, tdata_t, toff_t) {}
// A non-zero result marks the message as handled, which keeps libtiff's global handlers from
// printing it.
int quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

std::vector<uint8_t> tiff_profile(const std::vector<uint8_t>& b) {
  MemReader file{&b};
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(opts, quiet, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, quiet, nullptr);
  TIFF* tif = TIFFClientOpenExt("source", "rm", &file, mem_read, mem_write, mem_seek, mem_close, mem_size, mem_map,
                                mem_unmap, opts);
  TIFFOpenOptionsFree(opts);
  if (!tif) return {};
  uint32_t size = 0;
  void* data = nullptr;
  std::vector<uint8_t> out;
  // The data belongs to libtiff and goes away with TIFFClose, so it is copied out before that
  // call.
  if (TIFFGetField(tif, TIFFTAG_ICCPROFILE, &size, &data) == 1 && data && size > 0)
    out.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
  TIFFClose(tif);
  return out;
}

// ---- HEIF and AVIF: the primary image's "prof" or "rICC" colour box.

std::vector<uint8_t> heif_profile(const std::vector<uint8_t>& b) {
  heif_context* ctx = heif_context_alloc();
  if (!ctx) return {};
  std::vector<uint8_t> out;
  heif_image_handle* handle = nullptr;
  // The context refers to b's memory instead of copying it, so b must stay unchanged until
  // heif_context_free.
  if (heif_context_read_from_memory_without_copy(ctx, b.data(), b.size(), nullptr).code == heif_error_Ok &&
      heif_context_get_primary_image_handle(ctx, &handle).code == heif_error_Ok) {
    out = heif_handle_profile(handle);
  }
  if (handle) heif_image_handle_release(handle);
  heif_context_free(ctx);
  return out;
}

}  // namespace

std::vector<uint8_t> heif_handle_profile(heif_image_handle* handle) {
  const heif_color_profile_type type = heif_image_handle_get_color_profile_type(handle);
  // The other kind of colour description, nclx, holds code numbers and no ICC bytes.
  if (type != heif_color_profile_type_prof && type != heif_color_profile_type_rICC) return {};
  std::vector<uint8_t> out(heif_image_handle_get_raw_color_profile_size(handle));
  if (out.empty() || heif_image_handle_get_raw_color_profile(handle, out.data()).code != heif_error_Ok) return {};
  return out;
}

// The JPEG, PNG and WebP readers check the leading bytes themselves, so a wrong `format` for such
// a reader gives an empty result.
std::vector<uint8_t> embedded_icc_profile(const std::vector<uint8_t>& bytes, ImageFormat format) {
  switch (format) {
    case ImageFormat::Jpeg: return jpeg_profile(bytes);
    case ImageFormat::Png: return png_profile(bytes);
    case ImageFormat::Tiff: return tiff_profile(bytes);
    case ImageFormat::WebP: return webp_profile(bytes);
    case ImageFormat::Avif:
    case ImageFormat::Heif: return heif_profile(bytes);
    case ImageFormat::Bmp:
    case ImageFormat::Gif:
    case ImageFormat::Ico: break;
  }
  return {};
}

}  // namespace image_helpers::export_detail
