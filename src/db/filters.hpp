// The filter records the page sends with image-list and column-value
// requests, and their strict readers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace db
