// Image files: which names are images, decoding them to pixels, fitting
// them into a box and encoding them for display as base64 text.
#pragma once

#include <filesystem>

namespace image_helpers {

// True when the file name's extension (ASCII case ignored) is one of the
// image extensions, or when the file is a raw camera file. Looks at the
// name only, never at the file.
bool is_image_file(const std::filesystem::path& path);

// True when the file name's extension (ASCII case ignored) is one of the
// raw camera extensions. Every raw file is an image file.
bool is_raw_image(const std::filesystem::path& path);

}  // namespace image_helpers
