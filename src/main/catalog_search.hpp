// The semantic search over the catalog: the vector index beside the catalog
// file, for the catalog reads that take a description.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "utils/result.hpp"

namespace commands {

// The ids of the catalog's images that best match `text`, best match first
// (db::SimilarImages).
utils::Result<std::vector<int64_t>> catalog_similar_images(const std::string& text);

}  // namespace commands
