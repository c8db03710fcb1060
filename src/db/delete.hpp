// Deleting images' catalog rows.
#pragma once

#include <cstdint>
#include <vector>

#include "db/sql.hpp"

namespace db {

// Deletes the library files of these images (their image, exif, iptc, tag
// and embedding rows go with them), however many ids there are.
Status delete_images(const std::vector<uint32_t>& image_ids);
// Deletes library_file rows by id, in chunks that stay within SQLite's
// limit on bound values, all in one transaction.
Status delete_library_files(const std::vector<int64_t>& library_file_ids);

}  // namespace db
