// Deleting images and folders: their files, their catalog rows and their
// vectors.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "db/sql.hpp"

namespace db {

// Deletes the library files of these images (their image, exif, iptc, tag
// and embedding rows go with them), however many ids there are.
Status delete_images(const std::vector<uint32_t>& image_ids);
// Deletes library_file rows by id, in chunks that stay within SQLite's
// limit on bound values, all in one transaction.
Status delete_library_files(const std::vector<int64_t>& library_file_ids);

// Removes the vectors of these images from the search index: the semantic
// search's, which the layer above passes in.
using RemoveVectors = std::function<Status(const std::vector<uint32_t>& image_ids)>;

// What went wrong while deleting images, step by step.
struct ImageDeletion {
  struct FileFailure {
    std::string path;
    utils::Error cause;  // the operating system's error
  };
  std::vector<FileFailure> files;       // in the order of the images
  std::optional<utils::Error> vectors;  // the vector index could not be updated
  std::optional<utils::Error> rows;     // the catalog rows could not be deleted
};

// Deletes the images' files from the disk (a path where nothing is is
// skipped) and their catalog rows, a few images at a time: each batch is
// recorded in the catalog, its files deleted, then its rows. Then the
// vectors of the images whose rows went, with `remove_vectors`. A file that
// cannot be deleted does not stop the others (its row goes all the same);
// a catalog that cannot record a batch or delete its rows stops the
// deletion there, so that no file goes whose row stays unmarked. Fails only
// when the images cannot be looked up, before anything is changed.
Result<ImageDeletion> delete_images_with_files(const std::vector<uint32_t>& image_ids,
                                               const RemoveVectors& remove_vectors);

// Finishes deletions that a fault cut short: of the images recorded as
// being deleted, those whose file is gone from a folder that is there lose
// their rows and vectors (logged as a warning, naming them), those whose
// file is there stay as they are, and those whose file cannot be looked at
// now (its folder or drive is not there) keep their rows and their record
// for a later call (logged as a warning, saying why). Gives how many rows
// went.
Result<size_t> finish_cut_deletions(const RemoveVectors& remove_vectors);

// Removes the catalog folder `folder_path` with everything below it, then
// the vectors of its images with `remove_vectors`; files on disk stay. The
// failure names the step that stopped it.
enum class FolderRemovalStep { LookUp, Rows, Vectors };
struct FolderRemovalError {
  FolderRemovalStep step;
  utils::Error cause;
};
std::optional<FolderRemovalError> remove_folder_with_vectors(const std::string& folder_path,
                                                             const RemoveVectors& remove_vectors);

}  // namespace db
