// Catalog lookups and changes of ingest and folder removal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/exif.hpp"
#include "utils/result.hpp"

namespace db {

// The image whose library file was taken from `source_path`: (image id,
// its catalog image path). No such image is an error.
utils::Result<std::pair<int64_t, std::string>> get_image_with_source_path(const std::string& source_path);

// Every image whose library file was taken from `source_path`, as (image
// id, its catalog image path), the one get_image_with_source_path gives
// first. None is an empty list.
utils::Result<std::vector<std::pair<int64_t, std::string>>> get_images_with_source_path(const std::string& source_path);

// The catalog image whose file is `image_path` itself, as (image id, its
// image path); none when the catalog holds no image at that path.
utils::Result<std::optional<std::pair<int64_t, std::string>>> get_image_at_path(const std::string& image_path);

// Deletes the catalog folder `folder_path` in one transaction; the schema's
// cascades take its subfolders, their library files and their images'
// rows with it. Files on disk are not touched. A path that is no catalog
// folder is an error and changes nothing.
utils::Status remove_folder_from_catalog(const std::string& folder_path);

// Records the pixel size of every image of the catalog folder `folder_path`
// and its subfolders whose size is not known yet (0), read from each file's
// header (see read_pixel_size; `bmff_size` reads HEIF-family files). Files
// whose size cannot be read keep 0. Gives how many images got their size.
utils::Result<std::size_t> fill_missing_pixel_sizes(const std::string& folder_path, BmffSizeReader bmff_size);

}  // namespace db
