// The filter records the page sends with image-list and column-value
// requests, and their strict readers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/columns.hpp"
#include "db/sql.hpp"
#include "utils/json.hpp"
#include "utils/result.hpp"

namespace db {

struct AttributeFilter {
  std::optional<uint32_t> rating;
  std::optional<std::string> flag;
  std::optional<std::string> color_label;  // JSON key colorLabel
};

enum class TextFilterOperation { Contains, DoesNotContain, StartsWith, EndsWith, Equals };

struct TextFilter {
  std::string search_field;
  std::string search_text;
  TextFilterOperation operation = TextFilterOperation::Contains;
};

struct MetadataFilter {
  std::string field_name;
  std::string field_value;
};

struct Filters {
  AttributeFilter attribute_filter;
  std::optional<TextFilter> text_filter;
  std::vector<MetadataFilter> metadata_filters;
  std::optional<std::string> semantic_search_text;
};

utils::Result<Filters> read_filters(const Json& v);
utils::Result<MetadataFilter> read_metadata_filter(const Json& v);

// The operation's JSON text ("doesNotContain").
const char* operation_name(TextFilterOperation op);

// True when the text is empty or only white space (Unicode White_Space).
bool is_blank(std::string_view text);

// ---- SQL text of the filters and the sort order ----

// How a query names its tables: the image query calls library_file "lf" and
// image "i"; the column-value query keeps the full table names.
enum class TableNames { Aliased, Full };

// The SQL column reference of a metadata-browser column name
// ("exif.camera_make", "image.rating", ...), written with the query's own
// table names; none for a name outside the fixed list.
std::optional<std::string> metadata_column(std::string_view field_name, TableNames names);

// Whether the column name belongs to the keyword table (needs a tag join).
bool is_tag_column(std::string_view field_name);

// The tables that a query's conditions and order read columns of, beyond
// image and library_file, which every image query has: each needs its join.
// The builders below add what they read.
struct TablesRead {
  bool tag = false;
  bool iptc = false;
  bool exif = false;
  void add(ColumnTable table);
};

// The filter conditions of the image query, appended to `q` with every value
// bound. Each begins with " and ".
void handle_attribute_filters(Query& q, const AttributeFilter& filter);
// Nothing when the search text is blank; fails for an unknown search field.
Status handle_text_filter(Query& q, const TextFilter& filter, TablesRead& reads);
// One condition per entry, in order; fails for a name outside the list.
// A blank value matches NULL and the empty text.
Status handle_metadata_filters(Query& q, const std::vector<MetadataFilter>& filters, TableNames names,
                               TablesRead& reads);

// The image query's ORDER BY clause for a sort option and order; none for
// "default". Fails for any option or order outside the fixed lists.
Result<std::optional<std::string>> sort_clause(std::string_view sort_option, std::string_view sort_order,
                                               TablesRead& reads);

}  // namespace db
