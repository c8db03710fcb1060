// The steps of one image's export: decoding, the sizing box, scaling and
// the encoders of the output formats.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "image_helpers/codec.hpp"
#include "image_helpers/export_settings.hpp"
#include "utils/result.hpp"

struct heif_image_handle;

namespace image_helpers::export_detail {

// 8-bit pixels of 3 (RGB) or 4 (RGBA) channels, rows from the top.
struct Pixels {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t channels = 3;
  std::vector<uint8_t> data;
};

struct Box {
  uint32_t width = 0;   // 0: no limit
  uint32_t height = 0;  // 0: no limit
};

// The box an image of the given upright size is fitted into.
Box resize_box(const ImageSizing& sizing, uint32_t width, uint32_t height);

// A decoded source: pixels as stored (perhaps reduced while decoding), the
// stored size before any reduction and the orientation still to apply.
struct Source {
  DecodedImage image;
  int orientation = 1;
  std::vector<uint8_t> icc;  // the embedded ICC profile, empty when none
};

// The ICC profile embedded in the bytes of a file of `format`; empty when
// it has none or it cannot be read.
std::vector<uint8_t> embedded_icc_profile(const std::vector<uint8_t>& bytes, ImageFormat format);
// The same of an open HEIF image.
std::vector<uint8_t> heif_handle_profile(heif_image_handle* handle);

// Decodes a source for export: raw files developed by LibRaw, HEIC/HEIF
// through libheif, the rest through the codec layer. When `sizing` asks for
// a resize, a JPEG is decoded no larger than its fitted size needs.
// The error is the cause (a plain text).
utils::Result<Source> decode_for_export(const std::filesystem::path& path, const ImageSizing& sizing);

// Area-averaging scale of 8-bit pixels to the given size.
Pixels scale(const Pixels& src, uint32_t width, uint32_t height);

// Turns pixels upright by an EXIF orientation value.
Pixels orient(Pixels image, int orientation);

// Encodes pixels in an output format; the error is the encoder's text.
// JPEG, JPEG XL and AVIF take the RGB channels only. A non-empty `icc` is
// embedded as the file's colour profile; the pixel values are written as
// they are. The pixels are taken, and given up as soon as the encoder holds
// what it needs of them.
utils::Result<std::vector<uint8_t>> encode(Pixels pixels, ExportImageFormat format, int quality,
                                           const std::vector<uint8_t>& icc = {});

// Whether a format can be written at all here.
bool can_encode(ExportImageFormat format);
const char* format_label(ExportImageFormat format);

}  // namespace image_helpers::export_detail
