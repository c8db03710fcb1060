// The catalog records sent to the page, their readers from result rows and
// their JSON forms (keys in declared order).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/columns.hpp"
#include "db/sql.hpp"
#include "utils/json.hpp"

namespace db {

// Column names as C strings (each a literal of the column table).
template <ColumnTable Table>
constexpr std::array<const char*, returned_count<Table>()> column_names() {
  constexpr auto names = returned_columns<Table>();
  std::array<const char*, names.size()> out{};
  for (std::size_t i = 0; i < names.size(); ++i) out[i] = names[i].data();
  return out;
}

// One image as the image lists show it. NULL reads as "" or 0.
struct Image {
  int64_t id = 0;
  int64_t library_file_id = 0;
  std::string original_file_name;
  std::string extension;
  std::string file_created_time;
  std::string image_path;
  std::string parent_path;
  uint32_t rating = 0;
  std::string flag;
  std::string color_label;
  std::string capture_time;
  uint32_t file_width = 0;
  uint32_t file_height = 0;
  std::vector<std::string> tags;  // from a `tags` column holding a JSON array
};

// The stored EXIF fields of one image; NULL reads as absent.
struct Exif {
  // The returned exif columns of the metadata column table.
  static constexpr auto kColumns = column_names<ColumnTable::Exif>();
  static constexpr size_t kCount = kColumns.size();
  // Values in the order of kColumns.
  std::vector<std::optional<std::string>> values = std::vector<std::optional<std::string>>(kCount);
  const std::optional<std::string>& get(std::string_view column) const;
};

// The stored IPTC fields of one image; NULL reads as absent.
struct Iptc {
  // The returned iptc columns of the metadata column table.
  static constexpr auto kColumns = column_names<ColumnTable::Iptc>();
  static constexpr size_t kCount = kColumns.size();
  std::vector<std::optional<std::string>> values = std::vector<std::optional<std::string>>(kCount);
  const std::optional<std::string>& get(std::string_view column) const;
};

// A saved metadata preset; NULL reads as "" or 0.
struct MetadataPreset {
  int64_t id = 0;
  std::string name;
  std::string fields;
};

// Row readers: a missing column or a value of another kind fails.
Result<Image> image_from_row(const Row& row);

// Reads the image rows of a statement in place, as image_from_row reads
// them (same values, same errors), finding the columns by name once per
// result rather than once per row.
class ImageRowReader {
 public:
  static constexpr size_t kFields = 14;
  // Sets every field of `out` from the row (a record read before may be
  // given again); on failure `out` is left partly set.
  Status read(const RowView& row, Image& out);

 private:
  const std::vector<std::string>* names_ = nullptr;
  size_t index_[kFields] = {};
};
Result<Exif> exif_from_row(const Row& row);
Result<Iptc> iptc_from_row(const Row& row);
Result<MetadataPreset> metadata_preset_from_row(const Row& row);

Json to_json(const Image& v);
// The same value, its texts moved out of `v` (for long lists).
Json to_json(Image&& v);
// Appends the text of to_json(v).dump() to `out` without building the
// value; false when a text of the record is not UTF-8 (`out` then holds a
// partial record).
bool append_json(std::string& out, const Image& v);
Json to_json(const Exif& v);
Json to_json(const Iptc& v);
Json to_json(const MetadataPreset& v);

// Reads all rows of a query's result with `from_row`.
template <class T>
Result<std::vector<T>> map_rows(const std::vector<Row>& rows, Result<T> (*from_row)(const Row&)) {
  std::vector<T> out;
  out.reserve(rows.size());
  for (const Row& r : rows) {
    auto v = from_row(r);
    if (!v.ok()) return std::move(v).error();
    out.push_back(std::move(v).value());
  }
  return out;
}

// All rows of `q` on `pool`, each read with `from_row`.
template <class T>
Result<std::vector<T>> fetch_records(const Pool& pool, const Query& q, Result<T> (*from_row)(const Row&)) {
  auto rows = pool.fetch_all(q);
  if (!rows.ok()) return std::move(rows).error();
  return map_rows(*rows, from_row);
}

}  // namespace db
