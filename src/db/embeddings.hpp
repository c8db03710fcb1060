// The catalog steps of semantic indexing: which folders hold files, and the
// `image_embedding` rows that mark images as embedded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/sql.hpp"

namespace db {

// The paths of the folders that directly hold library files, in the order
// the database gives them.
Result<std::vector<std::string>> get_catalog_folders();

// Whether the image has an `image_embedding` row.
Result<bool> image_has_embedding(int64_t image_id);

// Records the image as embedded, with the embedding as printed text.
Status insert_image_embedding(int64_t image_id, const std::string& embedding);

}  // namespace db
