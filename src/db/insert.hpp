// Adding image files to the catalog.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/exif.hpp"
#include "db/sql.hpp"
#include "fs_helpers/fs_helpers.hpp"
#include "utils/result.hpp"

namespace db {

using ImageIdPath = std::pair<int64_t, std::string>;

struct InsertOptions {
  // A batch of added files is committed when it holds this many files or
  // has been open this long, whichever comes first.
  std::size_t batch_files = 256;
  std::chrono::milliseconds batch_time{100};
  // Threads that read the files' metadata; 0 picks one per core, at most 4.
  unsigned reader_threads = 0;
};

// Adds every file that the catalog does not hold yet (folder chain,
// library_file, image, exif and iptc rows) and gives (image id, image path)
// of every file found or added, in input order.
//
// Each file's metadata is read once, on reader threads, before and outside
// any write transaction. One writer adds the files in input order, each
// inside a savepoint of a batch transaction that is committed as
// InsertOptions says: a crash loses at most the uncommitted batch and never
// leaves part of a file's rows. A file whose folder or library_file row
// cannot be written is skipped (and missing from the result); a failing
// image row, begin or commit ends the call with the error, the files before
// it staying in the catalog.
Result<std::vector<ImageIdPath>> insert_images(const std::vector<fs_helpers::LibraryFile>& files,
                                               const InsertOptions& options = {});

// The steps of one file, each inside the open transaction.
Result<int64_t> insert_library_file(Transaction& tx, const fs_helpers::LibraryFile& file);
// The id of the folder row of `folder_path`, adding the rows of it and of
// every folder above it that has none (looked up in the transaction).
Result<std::optional<int64_t>> insert_folder(Transaction& tx, const std::string& folder_path);
// The exif and iptc rows from metadata read before; `capture_time` is the
// image row's capture time, whose date the date columns take.
Status insert_exif_and_iptc_to_db(Transaction& tx, int64_t image_id, const fs_helpers::LibraryFile& file,
                                  const FileMetadata& meta, const std::string& capture_time);
Status insert_exif_and_iptc_to_db(Transaction& tx, int64_t image_id, const fs_helpers::LibraryFile& file);
Status insert_exif_data(const MetadataPairs& pairs, int64_t image_id, Transaction& tx);
Status insert_iptc_data(const MetadataPairs& pairs, int64_t image_id, Transaction& tx);

}  // namespace db
