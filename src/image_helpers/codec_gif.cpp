// GIF through giflib: the first frame, composed onto a transparent canvas.
#include <cstring>

#include <gif_lib.h>

#include "image_helpers/codec_internal.hpp"

namespace image_helpers::detail {
namespace {

// Decodes the first frame of a GIF held in memory into an RGBA canvas the size of the logical
// screen. giflib pulls its input through read_memory, which advances a MemoryReader on
// decode_gif's stack, so that reader has to outlive the open handle. DGifSlurp loads the frames,
// then the first one is painted at its offset. The frame and colour table belong to giflib, so
// pixels are copied out before the handle closes on return.
struct MemoryReader {
  const uint8_t* bytes;
  size_t size;
  size_t pos;
};

int read_memory(GifFileType* gif, GifByteType* buf, int len) {
  auto* r = static_cast<MemoryReader*>(gif->UserData);
  // At the end of the data this yields fewer bytes than asked, finally 0, which giflib takes as a
  // failed read.
  const size_t n = std::min<size_t>(size_t(len), r->size - r->pos);
  std::memcpy(buf, r->bytes + r->pos, n);
  r->pos += n;
  return int(n);
}

std::string gif_message(int code) {
  const char* text = GifErrorString(code);
  return text ? text : "unknown GIF error " + std::to_string(code);
}

}  // namespace

Result<DecodedImage> decode_gif(const uint8_t* bytes, size_t size) {
  MemoryReader reader{bytes, size, 0};
  int err = 0;
  GifFileType* gif = DGifOpen(&reader, read_memory, &err);
  if (!gif) return decode_error(ImageFormat::Gif, gif_message(err));
  struct Closer {
    GifFileType* g;
    ~Closer() {
      int e;
      DGifCloseFile(g, &e);
    }
  } closer{gif};
  if (DGifSlurp(gif) != GIF_OK) {
    // A file cut off after its first frame still shows that frame; one cut
    // inside the first frame is an error.
    if (gif->ImageCount < 2 || gif->SavedImages == nullptr || gif->SavedImages[0].RasterBits == nullptr) {
      return decode_error(ImageFormat::Gif, gif_message(gif->Error));
    }
  }
  if (gif->ImageCount < 1) return decode_error(ImageFormat::Gif, "the file holds no image");
  const SavedImage& frame = gif->SavedImages[0];
  const GifImageDesc& d = frame.ImageDesc;
  // A logical screen side of 0 falls back to the frame's own size on that axis.
  const uint32_t w = gif->SWidth ? uint32_t(gif->SWidth) : uint32_t(d.Width);
  const uint32_t h = gif->SHeight ? uint32_t(gif->SHeight) : uint32_t(d.Height);
  if (!dimensions_ok(w, h) || d.Width <= 0 || d.Height <= 0 || !frame.RasterBits) {
    return decode_error(ImageFormat::Gif, "image dimensions out of range");
  }
  // The frame's own colour table wins over the global one.
  const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
  if (!map || !map->Colors) return decode_error(ImageFormat::Gif, "the image has no colour table");
  // No palette index equals -1, so without a transparent colour the test in the loop never
  // matches.
  int transparent = -1;
  GraphicsControlBlock gcb;
  if (DGifSavedExtensionToGCB(gif, 0, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
  DecodedImage out = make_image8(w, h, 4);
  std::fill(out.data.begin(), out.data.end(), 0);
  for (int y = 0; y < d.Height; ++y) {
    const int64_t cy = int64_t(d.Top) + y;
    if (cy < 0 || cy >= int64_t(h)) continue;
    for (int x = 0; x < d.Width; ++x) {
      const int64_t cx = int64_t(d.Left) + x;
      // Clips a frame that overhangs the canvas: with Left 5, Width 10 and w 12, x 0 to 6 are
      // painted and 7 to 9 skipped.
      if (cx < 0 || cx >= int64_t(w)) continue;
      const int idx = frame.RasterBits[size_t(y) * d.Width + x];
      // Skipped pixels keep the zero fill and so stay transparent, including those whose index
      // lies past the colour table.
      if (idx == transparent || idx >= map->ColorCount) continue;
      uint8_t* px = out.data.data() + (size_t(cy) * w + size_t(cx)) * 4;
      px[0] = map->Colors[idx].Red;
      px[1] = map->Colors[idx].Green;
      px[2] = map->Colors[idx].Blue;
      px[3] = 255;
    }
  }
  return out;
}

}  // namespace image_helpers::detail
