// The size at which a HEIF, HEIC or AVIF file is shown: its primary image
// after the file's rotation and mirroring, read from its boxes alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace image_helpers {

// Width and height as displayed, or nothing when the file cannot be read
// as HEIF or tells no size.
std::optional<std::pair<uint32_t, uint32_t>> heif_displayed_size(const std::string& path);

}  // namespace image_helpers
