// Image export: copies of catalog images written into a chosen folder,
// either the source file unchanged or decoded, scaled down and encoded anew.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "db/records.hpp"
#include "image_helpers/export_paths.hpp"
#include "image_helpers/export_settings.hpp"
#include "utils/json.hpp"
#include "utils/result.hpp"

namespace image_helpers {

// One image of an export that failed.
struct ExportError {
  uint32_t image_id = 0;
  std::string error_message;
};
Json to_json(const ExportError& e);  // {"imageId", "errorMessage"}

// Called after every image with the share of the request done, k × 100 / n.
using ExportProgress = std::function<void(double percent)>;

// Exports the images of one request; the image at 1-based position k gets
// the sequence number of position k. Every file is written under a
// temporary name in its folder and renamed into place; a source file is
// never replaced; two images of the request that map to one target get
// distinct names (the later one the next free "-N" name). Images are worked
// on by up to `threads` workers (0: one per processor); progress is reported
// once per image, in increasing order, from the worker that finished it.
// Returns the failed images in the order of `images`.
// The memory that the images being exported at one time may take, in
// bytes, shared by every export of the process: an image waits until what
// it will take fits (an image larger than all of it runs alone). By default
// a third of the machine's memory, between 1 and 6 GiB.
void set_export_memory_budget(uint64_t bytes);
uint64_t export_memory_budget();

std::vector<ExportError> export_images(const std::vector<db::Image>& images, const ExportSettings& settings,
                                       const ExportProgress& progress = {}, unsigned threads = 0);

// Exports one image with the given sequence number: success, or the failure
// text of that image. Writes at most one file.
utils::Status export_image(const db::Image& image, const ExportSettings& settings, uint64_t sequence);

}  // namespace image_helpers
