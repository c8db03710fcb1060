#include "db/insert.hpp"
#include "db/queries.hpp"

namespace db {

Status delete_images(const std::vector<uint32_t>& image_ids) {
  auto images = get_images_for_ids(image_ids);
  if (!images.ok()) return images.error();
  std::vector<int64_t> lib_ids;
  lib_ids.reserve(images->size());
  for (const auto& img : *images) lib_ids.push_back(img.library_file_id);
  return delete_library_files(lib_ids);
}

}  // namespace db
