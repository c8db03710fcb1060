// Image files: which names are images, decoding them to pixels, fitting
// them into a box and encoding them for display as base64 text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/mapped_text.hpp"
#include "image_helpers/codec.hpp"
#include "utils/result.hpp"

namespace image_helpers {

// True when the file name's extension (ASCII case ignored) is one of the
// image extensions, or when the file is a raw camera file. Looks at the
// name only, never at the file.
bool is_image_file(const std::filesystem::path& path);

// True when the file name's extension (ASCII case ignored) is one of the
// raw camera extensions. Every raw file is an image file.
bool is_raw_image(const std::filesystem::path& path);

// The full-size preview that a raw file carries, turned upright by the
// file's EXIF orientation (all eight values). The raw data are never
// developed. Fails with "Error getting embedded jpeg from raw" when the
// file carries no preview.
Result<DecodedImage> load_raw_image_embedded_jpeg(const std::filesystem::path& path);
// The same with a box that the preview will be fitted into, so that a JPEG
// preview is decoded no larger than needed.
Result<DecodedImage> load_raw_image_embedded_jpeg(const std::filesystem::path& path, DecodeHint hint);

// Decodes a JPEG, PNG or BMP file, or a raw file's embedded preview, into
// 8-bit RGB; any other format fails with "Unsupported image format "
// followed by the quoted extension. Pixels keep their stored orientation
// (raw previews are upright).
Result<RgbImage> load_image(const std::filesystem::path& path);
// The same with a box the caller will scale the image to cover: a JPEG (or
// a raw file's JPEG preview) is decoded at the smallest scale that still
// covers the box on both sides; other formats come at full size.
Result<RgbImage> load_image(const std::filesystem::path& path, DecodeHint hint);

// The whole image as base64 text for the single-image view: files the web
// view shows natively as their bytes, HEIC, HEIF and TIFF as a JPEG made
// from the decoded image, raw files as their preview encoded as JPEG (a
// ".dng" first through the "image_base64" helper in `resource_dir`).
// A file sent as its own bytes is refused above kMaxShownFileBytes, with
// its size and the limit: its text would take a third more again in the
// reply and in the page, far beyond any photo that a window can show.
Result<std::string> load_image_as_base64(const std::filesystem::path& path, const std::filesystem::path& resource_dir);
inline constexpr uint64_t kMaxShownFileBytes = uint64_t(256) << 20;
// The same text as a JSON string value ready to send: the base64 between
// double quotes, written in one pass into a buffer of its final size.
Result<std::string> load_image_as_json_string(const std::filesystem::path& path,
                                              const std::filesystem::path& resource_dir);
// The same text in pages of its own (see base/mapped_text.hpp), for a reply
// that is sent as it is; a file sent as its own bytes is read and encoded
// there without a buffer of the file's size.
Result<std::unique_ptr<mapped_text::Text>> load_image_as_json_text(const std::filesystem::path& path,
                                                                   const std::filesystem::path& resource_dir);

// Whether `text` can stand between double quotes as a JSON string value
// as it is: printable ASCII without double quotes or backslashes.
bool is_plain_json_text(std::string_view text);
// `text` as a JSON string value: base64 (or any printable ASCII without
// quotes or backslashes) between double quotes as it stands, anything else
// escaped. Bytes that are not UTF-8 become the replacement character.
std::string json_string_text(std::string text);

struct Thumbnail {
  std::string base64;
  uint32_t width = 0;
  uint32_t height = 0;
};

// One thumbnail fitted into max_size by max_size, upright, as PNG in
// base64 text with its size. A ".dng" first goes through the script named
// by IMAGE_THUMBNAIL_SCRIPT, run by the program PYTHON_PATH names.
Result<Thumbnail> get_image_thumbnail_base64(const std::filesystem::path& path, uint32_t max_size);

// Fits an image into max_width by max_height (0: that side is unlimited)
// without enlarging it, with nearest-neighbour sampling, as 8-bit RGBA.
// An image that was reduced while decoding is fitted by the size of the
// stored image. The error's texts are both "Error".
Result<RgbaImage> resize_and_rotate(DecodedImage image, uint32_t max_width, uint32_t max_height);

}  // namespace image_helpers
