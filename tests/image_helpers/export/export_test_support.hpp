// Helpers of the export tests: a real catalog in a temporary data folder,
// the page's export form, and reading exported files back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "db/records.hpp"
#include "export_form.hpp"
#include "image_helpers/export.hpp"
#include "utils/json.hpp"

namespace export_testing {

namespace fs = std::filesystem;

// The form read into settings; the test fails when it does not read.
image_helpers::ExportSettings settings(const Json& patch);

// An image record for a file, as the catalog would give it.
db::Image image_of(const fs::path& p, int64_t id = 1);

// Exports `images` with the page's form and `patch` merged in.
std::vector<image_helpers::ExportError> run(const std::vector<db::Image>& images, const Json& patch);

// Adds one catalog image for `image_path` (the file need not exist) with
// the capture time given; returns its id.
int64_t add_image(const fs::path& image_path, const std::string& capture_time = "2024:01:15 10:20:30");

// A decoded exported file: its size and channels, or width 0 when it
// cannot be read. JPEG XL is read with libjxl, the rest with the codec
// layer.
struct Decoded {
  uint32_t width = 0;
  uint32_t height = 0;
  int channels = 0;
  std::vector<uint8_t> pixels;  // 8-bit, `channels` per pixel
};
Decoded decode(const fs::path& file);

// The names in a folder, sorted.
std::vector<std::string> listing(const fs::path& dir);

}  // namespace export_testing
