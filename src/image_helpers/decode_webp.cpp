// WebP through libwebp; animated files give their first frame.
#include <cstring>

#include <webp/decode.h>
#include <webp/demux.h>

#include "image_helpers/decode_internal.hpp"

namespace image_helpers::detail {
namespace {

// Decodes a WebP from memory into 8-bit straight-alpha pixels. The header's features come first
// and settle the size check and the path: an animation goes through the animation decoder for one
// composed RGBA canvas, a still image is decoded straight into the output buffer as RGB or RGBA.
// Both paths then meet to record the EXIF orientation, and the pixels themselves are not turned
// here.
const char* status_text(VP8StatusCode s) {
  switch (s) {
    case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
    case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported feature";
    case VP8_STATUS_SUSPENDED: return "suspended";
    case VP8_STATUS_USER_ABORT: return "user abort";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "not enough data";
    default: return "decoding failed";
  }
}

// Answers 1, upright, when the container cannot be parsed or has no EXIF chunk, so missing
// metadata does not fail a decode whose pixels are good.
int webp_orientation(const uint8_t* bytes, size_t size) {
  WebPData data{bytes, size};
  WebPDemuxer* demux = WebPDemux(&data);
  if (!demux) return 1;
  int orientation = 1;
  WebPChunkIterator it;
  if (WebPDemuxGetChunk(demux, "EXIF", 1, &it)) {
    orientation = exif_orientation(it.chunk.bytes, it.chunk.size);
    // The iterator points into the demuxer's data, so it is released before the demuxer is
    // deleted.
    WebPDemuxReleaseChunkIterator(&it);
  }
  WebPDemuxDelete(demux);
  return orientation;
}

}  // namespace

Result<DecodedImage> decode_webp(const uint8_t* bytes, size_t size) {
  WebPBitstreamFeatures features;
  VP8StatusCode status = WebPGetFeatures(bytes, size, &features);
  if (status != VP8_STATUS_OK) return decode_error(ImageFormat::WebP, status_text(status));
  if (auto refused = size_refusal(ImageFormat::WebP, uint64_t(features.width), uint64_t(features.height), 4)) {
    return std::move(*refused);
  }
  DecodedImage out;
  if (features.has_animation) {
    WebPData data{bytes, size};
    WebPAnimDecoderOptions opts;
    WebPAnimDecoderOptionsInit(&opts);
    // Four bytes per pixel, to match the four-channel image that the frame is copied into.
    opts.color_mode = MODE_RGBA;
    opts.use_threads = 0;
    WebPAnimDecoder* dec = WebPAnimDecoderNew(&data, &opts);
    if (!dec) return decode_error(ImageFormat::WebP, "cannot read the animation");
    WebPAnimInfo info;
    uint8_t* frame = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderGetInfo(dec, &info)) {
      WebPAnimDecoderDelete(dec);
      return decode_error(ImageFormat::WebP, "cannot read the animation");
    }
    // The decoder holds the canvas twice, and the image a third time.
    if (auto refused = size_refusal(ImageFormat::WebP, info.canvas_width, info.canvas_height, 12)) {
      WebPAnimDecoderDelete(dec);
      return std::move(*refused);
    }
    if (!WebPAnimDecoderGetNext(dec, &frame, &timestamp)) {
      WebPAnimDecoderDelete(dec);
      return decode_error(ImageFormat::WebP, "cannot decode the first frame");
    }
    out = make_image8(info.canvas_width, info.canvas_height, 4);
    // The frame buffer belongs to the decoder and goes away with it, so the pixels must be copied
    // before the delete below.
    std::memcpy(out.data.data(), frame, out.data.size());
    WebPAnimDecoderDelete(dec);
  } else {
    const uint8_t channels = features.has_alpha ? 4 : 3;
    out = make_image8(uint32_t(features.width), uint32_t(features.height), channels);
    // Bytes per row without padding: a width of 100 gives 400 with alpha and 300 without.
    const int stride = features.width * channels;
    const uint8_t* ok = features.has_alpha ? WebPDecodeRGBAInto(bytes, size, out.data.data(), out.data.size(), stride)
                                           : WebPDecodeRGBInto(bytes, size, out.data.data(), out.data.size(), stride);
    if (!ok) return decode_error(ImageFormat::WebP, "the image data is damaged or truncated");
  }
  out.orientation = webp_orientation(bytes, size);
  return out;
}

}  // namespace image_helpers::detail
