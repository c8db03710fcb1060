// Decoding for export, and the box an image is fitted into.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <libheif/heif.h>

#include "image_helpers/heif_handles.hpp"
#include <libraw/libraw.h>

#include "image_helpers/decode_internal.hpp"
#include "image_helpers/export_internal.hpp"
#include "image_helpers/image_helpers.hpp"
#include "utils/utf8.hpp"

namespace image_helpers::export_detail {

namespace fs = std::filesystem;
using utils::Error;
using utils::Result;

namespace {

// Float to unsigned 32 bits: truncation towards zero, negatives and NaN
// giving 0, values above the range the largest value.
uint32_t to_u32(float f) {
  if (!(f > 0.0f)) return 0;
  if (f >= 4294967296.0f) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(f);
}

bool ascii_iequals(std::string a, const char* b) {
  for (char& c : a)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return a == b;
}

bool is_heif_name(const fs::path& path) {
  std::string ext = path.extension().string();
  if (ext.size() < 2) return false;
  ext = ext.substr(1);
  return ascii_iequals(ext, "heic") || ascii_iequals(ext, "heif");
}

// What a JPEG's header says: its stored size and EXIF orientation. None
// when the markers cannot be followed to a frame header.
struct JpegHeader {
  uint32_t width = 0;
  uint32_t height = 0;
  int orientation = 1;
};

std::optional<JpegHeader> read_jpeg_header(const std::vector<uint8_t>& b) {
  if (b.size() < 4 || b[0] != 0xFF || b[1] != 0xD8) return std::nullopt;
  JpegHeader h;
  size_t i = 2;
  while (i + 4 <= b.size()) {
    if (b[i] != 0xFF) return std::nullopt;
    const uint8_t marker = b[i + 1];
    if (marker == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      i += 2;
      continue;
    }
    const size_t len = size_t(b[i + 2]) << 8 | b[i + 3];
    if (len < 2 || i + 2 + len > b.size()) return std::nullopt;
    const uint8_t* seg = b.data() + i + 4;
    const size_t seg_len = len - 2;
    if (marker == 0xE1 && seg_len >= 6 && std::memcmp(seg, "Exif\0\0", 6) == 0) {
      h.orientation = exif_orientation(seg, seg_len);
    }
    const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      if (seg_len < 5) return std::nullopt;
      h.height = uint32_t(seg[1]) << 8 | seg[2];
      h.width = uint32_t(seg[3]) << 8 | seg[4];
      if (h.width == 0 || h.height == 0) return std::nullopt;
      return h;
    }
    if (marker == 0xDA || marker == 0xD9) return std::nullopt;
    i += 2 + len;
  }
  return std::nullopt;
}

// LibRaw with the means to give back what a development no longer needs:
// its largest buffers are the sensor data (2 bytes a pixel) and the
// developed image (four 16-bit samples a pixel: 1.2 GB at 150 megapixels).
class Developer : public LibRaw {
 public:
  Developer() : LibRaw(0) {}

  // The sensor data, once developed into the image.
  void free_sensor_data() {
    libraw_rawdata_t& r = imgdata.rawdata;
    if (r.raw_alloc) free(r.raw_alloc);
    r.raw_alloc = nullptr;
    r.raw_image = nullptr;
    r.color4_image = nullptr;
    r.color3_image = nullptr;
    r.float_image = nullptr;
    r.float3_image = nullptr;
    r.float4_image = nullptr;
  }

  // Writes the 8-bit RGB output over the start of the developed image and
  // shrinks that to it: each pixel's three bytes land at or before its own
  // eight, so in row order nothing is overwritten before it is read. Only
  // for an image developed at its size without a turn (LibRaw writes a
  // turned one in another order); false otherwise.
  bool output_in_place(int width, int height) {
    if (imgdata.sizes.flip != 0 || imgdata.sizes.iwidth != width || imgdata.sizes.iheight != height || !imgdata.image)
      return false;
    if (copy_mem_image(imgdata.image, width * 3, 0) != LIBRAW_SUCCESS) return false;
    const size_t bytes = size_t(width) * size_t(height) * 3;
    if (void* shrunk = realloc(imgdata.image, bytes)) imgdata.image = static_cast<ushort(*)[4]>(shrunk);
    return true;
  }

  // For an image developed at its size with a turn: the 8-bit output is
  // written unturned in place as above, then moved into `out` in the order
  // LibRaw writes a turned one (the same bytes, only placed elsewhere), so
  // that the developed image and a turned copy are never held together.
  bool output_turned(int width, int height, std::vector<uint8_t>& out) {
    libraw_image_sizes_t& sizes = imgdata.sizes;
    const int flip = sizes.flip;
    if (flip == 0 || !imgdata.image) return false;
    const int iw = sizes.iwidth, ih = sizes.iheight;
    const bool transposed = (flip & 4) != 0;
    if ((transposed ? ih : iw) != width || (transposed ? iw : ih) != height) return false;
    sizes.flip = 0;
    const bool unturned = output_in_place(iw, ih);
    sizes.flip = flip;
    if (!unturned) return false;
    const uint8_t* from = image_bytes();
    out.resize(size_t(width) * size_t(height) * 3);
    uint8_t* to = out.data();
    for (int row = 0; row < height; ++row) {
      for (int col = 0; col < width; ++col) {
        int r = row, c = col;
        if (transposed) std::swap(r, c);
        if (flip & 2) r = ih - 1 - r;
        if (flip & 1) c = iw - 1 - c;
        const uint8_t* px = from + (size_t(r) * size_t(iw) + size_t(c)) * 3;
        *to++ = px[0];
        *to++ = px[1];
        *to++ = px[2];
      }
    }
    return true;
  }

  const uint8_t* image_bytes() const { return reinterpret_cast<const uint8_t*>(imgdata.image); }
};

Result<Source> develop_raw(const fs::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::move(bytes).error();
  auto raw = std::make_unique<Developer>();
  raw->imgdata.params.output_bps = 8;
  auto fail = [](int code) { return Error::text(std::string("LibRaw: ") + libraw_strerror(code)); };
  int rc = raw->open_buffer(bytes->data(), bytes->size());
  if (rc != LIBRAW_SUCCESS) return fail(rc);
  // The sensor's size from the file's header, before its data is unpacked.
  const uint64_t sensor_w = std::max<uint64_t>(raw->imgdata.sizes.raw_width, raw->imgdata.sizes.width);
  const uint64_t sensor_h = std::max<uint64_t>(raw->imgdata.sizes.raw_height, raw->imgdata.sizes.height);
  if (sensor_w && sensor_h && (sensor_w * sensor_h > detail::kMaxPixels)) return too_large_error(sensor_w, sensor_h);
  SizeWatch::notify(sensor_w, sensor_h);
  if ((rc = raw->unpack()) != LIBRAW_SUCCESS) return fail(rc);
  // The sensor data is unpacked: the file's bytes are not read again.
  raw->recycle_datastream();
  std::vector<uint8_t>().swap(*bytes);
  if ((rc = raw->dcraw_process()) != LIBRAW_SUCCESS) return fail(rc);
  raw->free_sensor_data();
  int width = 0, height = 0, colors = 0, bps = 0;
  raw->get_mem_image_format(&width, &height, &colors, &bps);
  if (colors != 3 || bps != 8 || width <= 0 || height <= 0) return Error::text("Failed to create image buffer");
  Source s;
  s.image.width = s.image.full_width = uint32_t(width);
  s.image.height = s.image.full_height = uint32_t(height);
  s.image.channels = 3;
  s.image.bits = 8;
  const size_t size = size_t(width) * size_t(height) * 3;
  if (raw->output_in_place(width, height)) {
    s.image.data.assign(raw->image_bytes(), raw->image_bytes() + size);
  } else if (raw->output_turned(width, height, s.image.data)) {
    // Turned while moved out of the developed image.
  } else {
    // Written straight into ours, not into a memory image of LibRaw's that
    // would then be copied.
    s.image.data.resize(size);
    if ((rc = raw->copy_mem_image(s.image.data.data(), width * 3, 0)) != LIBRAW_SUCCESS) return fail(rc);
  }
  return s;
}

Result<Source> decode_heif_file(const fs::path& path) {
  if (!utils::is_valid_utf8(path.string())) return Error::text("Error converting path to string");
  heif_context* ctx = heif_context_alloc();
  if (!ctx) return Error::text("libheif: out of memory");
  detail::HeifHandles g(ctx);
  // Read as any other file (regular files only, up to the limit), not
  // opened by the library, which would wait for ever on a FIFO.
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::move(bytes).error();
  heif_error err = heif_context_read_from_memory_without_copy(ctx, bytes->data(), bytes->size(), nullptr);
  if (err.code != heif_error_Ok) return Error::text(std::string("libheif: ") + err.message);
  err = heif_context_get_primary_image_handle(ctx, &g.handle);
  if (err.code != heif_error_Ok) return Error::text(std::string("libheif: ") + err.message);
  {
    const int hw = heif_image_handle_get_width(g.handle), hh = heif_image_handle_get_height(g.handle);
    if (hw > 0 && hh > 0) {
      if (auto refused = detail::size_refusal(ImageFormat::Heif, uint64_t(hw), uint64_t(hh), 6)) {
        return std::move(*refused);
      }
    }
  }
  err = heif_decode_image(g.handle, &g.image, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr);
  if (err.code != heif_error_Ok) return Error::text(std::string("libheif: ") + err.message);
  std::vector<uint8_t> icc = heif_handle_profile(g.handle);
  int stride = 0;
  const uint8_t* plane = heif_image_get_plane_readonly(g.image, heif_channel_interleaved, &stride);
  if (!plane) return Error::text("Error converting planes to interleaved planes during heif read");
  const int w = heif_image_get_width(g.image, heif_channel_interleaved);
  const int h = heif_image_get_height(g.image, heif_channel_interleaved);
  if (w <= 0 || h <= 0 || stride < 0) return Error::text("Error converting raw data to RgbImage");
  const size_t row = size_t(w) * 3;
  if (size_t(stride) < row) return Error::text("Error converting raw data to RgbImage");
  Source s;
  s.image.width = s.image.full_width = uint32_t(w);
  s.image.height = s.image.full_height = uint32_t(h);
  s.image.channels = 3;
  s.image.bits = 8;
  s.image.data.resize(row * size_t(h));
  for (int y = 0; y < h; ++y) std::memcpy(s.image.data.data() + row * y, plane + size_t(stride) * y, row);
  s.icc = std::move(icc);
  return s;
}

}  // namespace

Box resize_box(const ImageSizing& sizing, uint32_t width, uint32_t height) {
  const float res = sizing.resize_resolution;
  const float ppi = sizing.resize_resolution_in == ResizeInOption::PixelsPerInch ? res : res * 2.54f;
  const float ppcm = sizing.resize_resolution_in == ResizeInOption::PixelsPerCm ? res : res / 2.54f;
  auto length = [&](float l) {
    switch (sizing.resize_in) {
      case ResizeIn::Pixels: return l;
      case ResizeIn::Inches: return l * ppi;
      case ResizeIn::Cms: return l * ppcm;
    }
    return l;
  };
  switch (sizing.resize_to_fit) {
    case ResizeToFitOption::WidthAndHeight:
    case ResizeToFitOption::Dimensions:
      return {to_u32(length(sizing.resize_width)), to_u32(length(sizing.resize_height))};
    case ResizeToFitOption::LongEdge: {
      const uint32_t s = to_u32(length(sizing.resize_size));
      return width > height ? Box{s, 0} : Box{0, s};
    }
    case ResizeToFitOption::ShortEdge: {
      const uint32_t s = to_u32(length(sizing.resize_size));
      return width < height ? Box{s, 0} : Box{0, s};
    }
    case ResizeToFitOption::Megapixels: {
      const float s = std::sqrt(sizing.resize_size_megapixels * 1000000.0f / (float(width) * float(height)));
      return {to_u32(s * float(width)), to_u32(s * float(height))};
    }
    case ResizeToFitOption::Pixels: return {to_u32(sizing.resize_width), to_u32(sizing.resize_height)};
  }
  return {};
}

Result<Source> decode_for_export(const fs::path& path, const ImageSizing& sizing) {
  if (is_raw_image(path)) return develop_raw(path);
  if (is_heif_name(path)) return decode_heif_file(path);

  const auto format = format_from_extension(path);
  if (!format) {
    return Error::text("Error loading image " +
                       utils::debug_quoted("The image format could not be determined from the extension " +
                                           utils::debug_quoted(path.extension().string())));
  }
  if (*format == ImageFormat::Tiff) {
    // Read from the file as needed, in 8 bits from the start.
    auto decoded = decode_file(path, *format, DecodeHint{0, 0, true});
    if (!decoded) return Error::text("Error loading image " + decoded.error().debug);
    Source s;
    s.orientation = decoded->orientation;
    s.image = std::move(decoded).value();
    s.icc = std::move(s.image.icc);
    return s;
  }
  auto bytes = read_file_bytes(path);
  if (!bytes) return Error::text("Error loading image " + bytes.error().debug);
  DecodeHint hint;
  // What the single-image view shows of a damaged JPEG is exported too.
  hint.tolerate_damage = true;
  if (*format == ImageFormat::Jpeg && sizing.resize_enabled) {
    if (auto header = read_jpeg_header(*bytes)) {
      const bool turned = header->orientation >= 5 && header->orientation <= 8;
      const uint32_t uw = turned ? header->height : header->width;
      const uint32_t uh = turned ? header->width : header->height;
      const Box box = resize_box(sizing, uw, uh);
      hint.box_width = turned ? box.height : box.width;
      hint.box_height = turned ? box.width : box.height;
    }
  }
  auto decoded = decode_memory(bytes->data(), bytes->size(), *format, hint);
  if (!decoded) return Error::text("Error loading image " + decoded.error().debug);
  Source s;
  s.orientation = decoded->orientation;
  s.image = std::move(decoded).value();
  s.icc = embedded_icc_profile(*bytes, *format);
  if (s.image.full_width == 0) s.image.full_width = s.image.width;
  if (s.image.full_height == 0) s.image.full_height = s.image.height;
  return s;
}

}  // namespace image_helpers::export_detail
