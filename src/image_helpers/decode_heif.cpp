// HEIC, HEIF and AVIF through libheif (which brings libde265 and dav1d).
// libheif applies the file's rotation and mirroring while decoding.
#include <cstring>

#include <libheif/heif.h>

#include "image_helpers/heif_handles.hpp"

#include "image_helpers/decode_internal.hpp"

namespace image_helpers::detail {

// Decodes the primary image of a HEIF or AVIF file to 8-bit RGB, or RGBA when it has an alpha
// channel. The steps depend on each other: context, primary handle, size check, decoding, then a
// row-by-row copy into an image of our own. The context, handle and decoded image are all kept in
// g, so the error returns do no cleanup themselves.
Result<DecodedImage> decode_heif(const uint8_t* bytes, size_t size, ImageFormat format) {
  heif_context* ctx = heif_context_alloc();
  if (!ctx) return decode_error(format, "out of memory");
  HeifHandles g(ctx);
  // The context refers to the caller's bytes instead of copying them, so they must stay in place
  // until decoding is done.
  heif_error err = heif_context_read_from_memory_without_copy(ctx, bytes, size, nullptr);
  if (err.code != heif_error_Ok) return decode_error(format, err.message);
  err = heif_context_get_primary_image_handle(ctx, &g.handle);
  if (err.code != heif_error_Ok) return decode_error(format, err.message);
  const bool alpha = heif_image_handle_has_alpha_channel(g.handle) != 0;
  const int hw = heif_image_handle_get_width(g.handle), hh = heif_image_handle_get_height(g.handle);
  if (hw <= 0 || hh <= 0) return decode_error(format, "image dimensions out of range");
  // The decoder's planes and the interleaved copy.
  if (auto refused = size_refusal(format, uint64_t(hw), uint64_t(hh), 8)) return std::move(*refused);
  err = heif_decode_image(g.handle, &g.image, heif_colorspace_RGB,
                          alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, nullptr);
  if (err.code != heif_error_Ok) return decode_error(format, err.message);
  // The size is taken again from the decoded image, since that is what the copy below walks over,
  // and is checked anew.
  const int w = heif_image_get_width(g.image, heif_channel_interleaved);
  const int h = heif_image_get_height(g.image, heif_channel_interleaved);
  int stride = 0;
  const uint8_t* plane = heif_image_get_plane_readonly(g.image, heif_channel_interleaved, &stride);
  if (!plane || w <= 0 || h <= 0 || !dimensions_ok(uint64_t(w), uint64_t(h))) {
    return decode_error(format, "the decoder gave no pixels");
  }
  const uint8_t channels = alpha ? 4 : 3;
  if (stride < w * channels) return decode_error(format, "the decoder gave a short row");
  DecodedImage out = make_image8(uint32_t(w), uint32_t(h), channels);
  for (int y = 0; y < h; ++y) {
    // Rows are copied singly because stride may exceed the pixel bytes: 5 RGB pixels use 15 bytes,
    // and with a stride of 16 one byte is left out.
    std::memcpy(out.data.data() + size_t(y) * w * channels, plane + size_t(y) * stride, size_t(w) * channels);
  }
  return out;
}

}  // namespace image_helpers::detail
