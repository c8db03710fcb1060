// GIF through giflib: the first frame, composed onto a transparent canvas.
#include <cstring>
#include <vector>

#include <gif_lib.h>

#include "image_helpers/decode_internal.hpp"

namespace image_helpers::detail {
namespace {

// Decodes the first frame of a GIF held in memory and paints it onto an RGBA canvas. giflib pulls
// its input through read_memory, which advances the position kept in this struct. decode_gif walks
// the records in file order, remembering the transparent index from a control extension until the
// frame arrives, then reads the frame's palette indices into a raster. Only after that are colours
// looked up and copied to the canvas, clipped to its edges.
struct MemoryReader {
  const uint8_t* bytes;
  size_t size;
  size_t pos;
};

// A request past the end is cut to the bytes that remain, and 0 is returned once none are left;
// giflib reports such a short read as an error.
int read_memory(GifFileType* gif, GifByteType* buf, int len) {
  auto* r = static_cast<MemoryReader*>(gif->UserData);
  const size_t n = std::min<size_t>(size_t(len), r->size - r->pos);
  std::memcpy(buf, r->bytes + r->pos, n);
  r->pos += n;
  return int(n);
}

// GifErrorString returns null for codes it does not know, so the number is shown instead.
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
  // Closes the decoder on every return below. It is declared after reader and so destroyed first,
  // while the data that giflib points to still exists.
  struct Closer {
    GifFileType* g;
    ~Closer() {
      int e;
      DGifCloseFile(g, &e);
    }
  } closer{gif};
  // The canvas that the header claims is refused before any frame is read.
  if (gif->SWidth > 0 && gif->SHeight > 0) {
    if (auto refused = size_refusal(ImageFormat::Gif, uint64_t(gif->SWidth), uint64_t(gif->SHeight), 5)) {
      return std::move(*refused);
    }
  }
  // Records are read up to the end of the first frame only: what follows
  // (more frames, the trailer) is not needed, so a file cut off after its
  // first frame, or missing only its trailer, still shows that frame.
  int transparent = -1;
  std::vector<GifPixelType> raster;
  GifImageDesc d{};
  bool have_frame = false;
  while (!have_frame) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) != GIF_OK) return decode_error(ImageFormat::Gif, gif_message(gif->Error));
    if (type == TERMINATE_RECORD_TYPE) break;
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &code, &ext) != GIF_OK) return decode_error(ImageFormat::Gif, gif_message(gif->Error));
      // The first byte of an extension block is its length and the payload follows it; a graphics
      // control block needs 4 bytes of payload.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
      }
      // The remaining sub-blocks have to be consumed up to the null that ends them, or the next
      // record type would be read from the middle of the extension.
      while (ext) {
        if (DGifGetExtensionNext(gif, &ext) != GIF_OK) return decode_error(ImageFormat::Gif, gif_message(gif->Error));
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif) != GIF_OK) return decode_error(ImageFormat::Gif, gif_message(gif->Error));
    // The copy shares its ColorMap pointer with gif, so it may be used only until closer runs.
    d = gif->Image;
    if (d.Width <= 0 || d.Height <= 0) return decode_error(ImageFormat::Gif, "image dimensions out of range");
    // A frame states its own size, independent of the canvas, so it is checked separately, at one
    // byte per pixel for the raster.
    if (auto refused = size_refusal(ImageFormat::Gif, uint64_t(d.Width), uint64_t(d.Height), 1)) {
      return std::move(*refused);
    }
    raster.assign(size_t(d.Width) * d.Height, 0);
    auto read_row = [&](int y) { return DGifGetLine(gif, raster.data() + size_t(y) * d.Width, d.Width) == GIF_OK; };
    bool ok = true;
    if (d.Interlace) {
      // Interlaced rows arrive in four passes but are stored at their final place. With 10 rows
      // the order is 0, 8, then 4, then 2, 6, then 1, 3, 5, 7, 9.
      static const int kOffset[] = {0, 4, 2, 1}, kJump[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4 && ok; ++pass) {
        for (int y = kOffset[pass]; y < d.Height && ok; y += kJump[pass]) ok = read_row(y);
      }
    } else {
      for (int y = 0; y < d.Height && ok; ++y) ok = read_row(y);
    }
    if (!ok) return decode_error(ImageFormat::Gif, gif_message(gif->Error));
    have_frame = true;
  }
  if (!have_frame) return decode_error(ImageFormat::Gif, "the file holds no image");
  // A canvas side of 0 in the header is replaced by that of the frame.
  const uint32_t w = gif->SWidth ? uint32_t(gif->SWidth) : uint32_t(d.Width);
  const uint32_t h = gif->SHeight ? uint32_t(gif->SHeight) : uint32_t(d.Height);
  if (auto refused = size_refusal(ImageFormat::Gif, w, h, 4)) return std::move(*refused);
  // The frame's own colour table takes precedence over the one shared by the file.
  const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
  if (!map || !map->Colors) return decode_error(ImageFormat::Gif, "the image has no colour table");
  DecodedImage out = make_image8(w, h, 4);
  std::fill(out.data.begin(), out.data.end(), 0);
  for (int y = 0; y < d.Height; ++y) {
    const int64_t cy = int64_t(d.Top) + y;
    if (cy < 0 || cy >= int64_t(h)) continue;
    for (int x = 0; x < d.Width; ++x) {
      const int64_t cx = int64_t(d.Left) + x;
      if (cx < 0 || cx >= int64_t(w)) continue;
      const int idx = raster[size_t(y) * d.Width + x];
      // Skipped pixels keep the canvas's zero alpha. With no transparent colour the value is -1,
      // which no index equals; an index beyond the table is skipped too, as it has no colour.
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
