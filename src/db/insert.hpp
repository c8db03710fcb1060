// Adding image files to the catalog, reading a folder's library files back,
// and deleting images' catalog rows.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "db/exif.hpp"
#include "db/sql.hpp"
#include "fs_helpers/fs_helpers.hpp"
#include "utils/result.hpp"

namespace db {

using ImageIdPath = std::pair<int64_t, std::string>;

// Adds every file that the catalog does not hold yet (folder chain,
// library_file, image, exif and iptc rows, one transaction per file) and
// gives (image id, image path) of every file found or added, in input order.
Result<std::vector<ImageIdPath>> insert_images(const std::vector<fs_helpers::LibraryFile>& files);

// The steps of one file, each inside the open transaction.
Result<int64_t> insert_library_file(Transaction& tx, const fs_helpers::LibraryFile& file);
Result<std::optional<int64_t>> insert_folder(Transaction& tx, const std::string& folder_path);
Status insert_exif_and_iptc_to_db(Transaction& tx, int64_t image_id, const fs_helpers::LibraryFile& file);
Status insert_exif_data(const MetadataPairs& pairs, int64_t image_id, Transaction& tx);
Status insert_iptc_data(const MetadataPairs& pairs, int64_t image_id, Transaction& tx);

// The catalog's library files whose folder path is exactly `folder_path`.
Result<std::vector<fs_helpers::LibraryFile>> get_library_files(const std::string& folder_path);
// Reads one library_file row (with parent_path) as a record.
Result<fs_helpers::LibraryFile> library_file_from_row(const Row& row);

// Deletes the library files of these images (their image, exif, iptc, tag
// and embedding rows go with them), however many ids there are.
Status delete_images(const std::vector<uint32_t>& image_ids);
// Deletes library_file rows by id, in chunks that stay within SQLite's
// limit on bound values, all in one transaction.
Status delete_library_files(const std::vector<int64_t>& library_file_ids);

}  // namespace db
