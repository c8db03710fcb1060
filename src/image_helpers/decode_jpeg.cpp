// JPEG decoding through libjpeg-turbo, with DCT scaling.
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <jpeglib.h>
#include <jerror.h>

#include "image_helpers/decode_internal.hpp"

namespace image_helpers {
namespace {

struct ErrorManager {
  jpeg_error_mgr pub;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  bool tolerate_damage;
  bool header_read;
};

void on_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  longjmp(err->jump, 1);
}

// Warnings are tolerated except a premature end of data: a truncated file
// is an error, not an image padded with gray, unless damage is tolerated
// and the data ends after the header (the decoder then fills what is
// missing).
void on_message(j_common_ptr cinfo, int level) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF && !(err->tolerate_damage && err->header_read))
    on_error(cinfo);
}

// The smallest DCT scale M/8 that still gives at least the fitted size.
unsigned scale_for(uint32_t w, uint32_t h, uint32_t tw, uint32_t th) {
  for (unsigned m = 1; m < 8; ++m) {
    const uint64_t sw = (uint64_t(w) * m + 7) / 8, sh = (uint64_t(h) * m + 7) / 8;
    if (sw >= tw && sh >= th) return m;
  }
  return 8;
}

}  // namespace

namespace detail {

Result<DecodedImage> decode_jpeg(const uint8_t* bytes, size_t size, DecodeHint hint) {
  jpeg_decompress_struct cinfo;
  ErrorManager err;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = on_error;
  err.pub.emit_message = on_message;
  err.message[0] = 0;
  err.tolerate_damage = hint.tolerate_damage;
  err.header_read = false;
  // Everything that must survive a longjmp lives outside this frame's
  // automatic variables that change after setjmp.
  struct Work {
    DecodedImage image;
    std::vector<uint8_t> row;
    uint32_t rows_out = 0;  // rows decoded into `image`
  };
  auto owner = std::make_unique<Work>();
  DecodedImage* const out = &owner->image;
  bool cmyk = false;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    if (hint.tolerate_damage && owner->rows_out > 0) {
      // The rows that came out stand; the rest, which the data no longer
      // reaches, is grey, as the decoder fills data that ends early.
      const size_t row_bytes = size_t(out->width) * out->channels;
      std::fill(out->data.begin() + std::ptrdiff_t(row_bytes * owner->rows_out), out->data.end(), uint8_t(128));
      return std::move(owner->image);
    }
    return decode_error(ImageFormat::Jpeg, err.message);
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, bytes, static_cast<unsigned long>(size));
  jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(&cinfo, TRUE);
  err.header_read = true;
  const uint32_t full_w = cinfo.image_width, full_h = cinfo.image_height;
  if (auto refused = size_refusal(ImageFormat::Jpeg, full_w, full_h, 3)) {
    jpeg_destroy_decompress(&cinfo);
    return std::move(*refused);
  }
  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m; m = m->next) {
    if (m->marker == JPEG_APP0 + 1 && m->data_length >= 6 && std::memcmp(m->data, "Exif\0\0", 6) == 0) {
      out->orientation = exif_orientation(m->data, m->data_length);
      break;
    }
  }
  if (cinfo.jpeg_color_space == JCS_GRAYSCALE) {
    cinfo.out_color_space = JCS_GRAYSCALE;
  } else if (cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK) {
    cinfo.out_color_space = JCS_CMYK;
    cmyk = true;
  } else {
    cinfo.out_color_space = JCS_RGB;
  }
  if (hint.box_width || hint.box_height) {
    uint32_t tw, th;
    fit_size(full_w, full_h, hint.box_width, hint.box_height, tw, th);
    cinfo.scale_num = scale_for(full_w, full_h, tw, th);
    cinfo.scale_denom = 8;
  }
  jpeg_start_decompress(&cinfo);
  const uint32_t w = cinfo.output_width, h = cinfo.output_height;
  const unsigned comps = cinfo.output_components;
  std::vector<uint8_t>& row = owner->row;
  row.resize(size_t(w) * comps);
  out->width = w;
  out->height = h;
  out->full_width = full_w;
  out->full_height = full_h;
  out->bits = 8;
  out->channels = cmyk ? 3 : static_cast<uint8_t>(comps);
  out->data.resize(size_t(w) * h * out->channels);
  while (cinfo.output_scanline < h) {
    const uint32_t y = cinfo.output_scanline;
    JSAMPROW rows[1] = {cmyk ? row.data() : out->data.data() + size_t(y) * w * comps};
    jpeg_read_scanlines(&cinfo, rows, 1);
    if (cmyk) {
      // Adobe writes inverted CMYK; black is applied to each channel.
      uint8_t* dst = out->data.data() + size_t(y) * w * 3;
      for (uint32_t x = 0; x < w; ++x) {
        const unsigned c = row[x * 4], m = row[x * 4 + 1], yy = row[x * 4 + 2], k = row[x * 4 + 3];
        dst[x * 3] = static_cast<uint8_t>(c * k / 255);
        dst[x * 3 + 1] = static_cast<uint8_t>(m * k / 255);
        dst[x * 3 + 2] = static_cast<uint8_t>(yy * k / 255);
      }
    }
    owner->rows_out = cinfo.output_scanline;
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return std::move(owner->image);
}

}  // namespace detail

}  // namespace image_helpers
