// Catalog reads for the image grid and the browsing panels: the images of a
// folder tree with filters and sorting, images by id, the catalog folder
// tree, and the values of one column with their counts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/filters.hpp"
#include "db/records.hpp"
#include "db/sql.hpp"
#include "fs_helpers/fs_helpers.hpp"
#include "utils/json.hpp"
#include "utils/result.hpp"

namespace db {

// One value of a catalog column with the number of rows that carry it.
struct ColumnValue {
  std::string value;  // NULL arrives as the empty text
  uint32_t count = 0;
};
Json to_json(const ColumnValue& v);
Json to_json(const std::vector<ColumnValue>& list);

// The ids of the images that best match a description, best match first:
// the semantic search, which the layer above passes in (the catalog does
// not search by itself).
using SimilarImages = std::function<Result<std::vector<int64_t>>(const std::string& text)>;

// The images of the catalog folder `path` (compared exactly) and of every
// folder below it, narrowed by `filters` and ordered by the sort option. A
// path that names no catalog folder gives the empty list. The filters'
// semantic text is looked up with `similar`; without it, it is not applied.
Result<std::vector<Image>> get_images_in_path(const std::string& path, const Filters& filters,
                                              const std::string& sort_option, const std::string& sort_order,
                                              const SimilarImages& similar = {});
// The same images handed one by one to `on_image` as they are read, none
// kept: `on_image` may move from the record it is given. When a row cannot
// be read, the images before it have been handed on and the error is given.
Status for_each_image_in_path(const std::string& path, const Filters& filters, const std::string& sort_option,
                              const std::string& sort_order, const std::function<void(Image&)>& on_image,
                              const SimilarImages& similar = {});

// The statement that for_each_image_in_path runs, with its values bound;
// none when `path` names no catalog folder.
Result<std::optional<Query>> image_query(const std::string& path, const Filters& filters,
                                         const std::string& sort_option, const std::string& sort_order,
                                         const SimilarImages& similar = {});

// The images with the given ids, in the order of the ids; ids without an
// image are missing from the list, an id given twice yields one record
// (at its first place).
// Every record's `tags` is empty.
Result<std::vector<Image>> get_images_for_ids(const std::vector<uint32_t>& ids);

// The catalog folders directly below `path`, each with the number of images
// in it and in all folders below it, ordered by name (byte order).
Result<std::vector<fs_helpers::DirContent>> get_catalog_folders_in_path(const std::string& path);

// The distinct values of `column` among the images in the folder `path` and
// its subfolders, narrowed by the metadata filters, most frequent first. The
// error text already begins with "Error getting column values ".
Result<std::vector<ColumnValue>> get_column_values(const std::string& path, const std::string& column,
                                                   const std::vector<MetadataFilter>& metadata_filters);

// ---- Building blocks of the image query ----

// The semantic condition: for a non-blank text, narrows the query to the
// images that `similar` finds best matching the description and returns
// their ids, best match first; appends nothing and returns the empty list
// when the text is blank, there is no search or it cannot run.
std::vector<int64_t> handle_semantic_search_filters(const std::optional<std::string>& semantic_search_text, Query& q,
                                                    const SimilarImages& similar);

}  // namespace db
