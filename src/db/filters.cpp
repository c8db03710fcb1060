#include "db/filters.hpp"

#include <array>

#include "utils/strict_json.hpp"

namespace db {

namespace strict = utils::strict;
using utils::Result;

namespace {

constexpr std::array<std::string_view, 5> kOperationNames = {"contains", "doesNotContain", "startsWith",
                                                            "endsWith", "equals"};

Result<TextFilterOperation> read_operation(const Json& v) {
  auto name = strict::read_variant(v, "TextFilterOperation",
                                   std::vector<std::string_view>(kOperationNames.begin(), kOperationNames.end()));
  if (!name.ok()) return std::move(name).error();
  for (size_t i = 0; i < kOperationNames.size(); ++i)
    if (*name == kOperationNames[i]) return static_cast<TextFilterOperation>(i);
  return utils::Error::text("unknown variant `" + *name + "`");  // not reached: read_variant checked it
}

Result<AttributeFilter> read_attribute_filter(const Json& v) {
  auto r = strict::RecordReader::open(v, "AttributeFilter", {"rating", "flag", "colorLabel"});
  if (!r.ok()) return std::move(r).error();
  AttributeFilter out;
  auto rating = r->optional(0, strict::read_u32);
  if (!rating.ok()) return std::move(rating).error();
  out.rating = *rating;
  auto flag = r->optional(1, strict::read_string);
  if (!flag.ok()) return std::move(flag).error();
  out.flag = std::move(*flag);
  auto label = r->optional(2, strict::read_string);
  if (!label.ok()) return std::move(label).error();
  out.color_label = std::move(*label);
  auto done = r->finish();
  if (!done.ok()) return std::move(done).error();
  return out;
}

Result<TextFilter> read_text_filter(const Json& v) {
  auto r = strict::RecordReader::open(v, "TextFilter", {"searchField", "searchText", "operation"});
  if (!r.ok()) return std::move(r).error();
  TextFilter out;
  auto field = r->required(0, strict::read_string);
  if (!field.ok()) return std::move(field).error();
  out.search_field = std::move(*field);
  auto text = r->required(1, strict::read_string);
  if (!text.ok()) return std::move(text).error();
  out.search_text = std::move(*text);
  auto op = r->required(2, read_operation);
  if (!op.ok()) return std::move(op).error();
  out.operation = *op;
  auto done = r->finish();
  if (!done.ok()) return std::move(done).error();
  return out;
}

// Decodes one UTF-8 code point at `i` (advancing it); invalid bytes count as
// one non-space character.
uint32_t next_code_point(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

bool is_blank(std::string_view text) {
  size_t i = 0;
  while (i < text.size())
    if (!is_white_space(next_code_point(text, i))) return false;
  return true;
}

const char* operation_name(TextFilterOperation op) {
  return kOperationNames[static_cast<size_t>(op)].data();
}

Result<MetadataFilter> read_metadata_filter(const Json& v) {
  auto r = strict::RecordReader::open(v, "MetadataFilter", {"fieldName", "fieldValue"});
  if (!r.ok()) return std::move(r).error();
  MetadataFilter out;
  auto name = r->required(0, strict::read_string);
  if (!name.ok()) return std::move(name).error();
  out.field_name = std::move(*name);
  auto value = r->required(1, strict::read_string);
  if (!value.ok()) return std::move(value).error();
  out.field_value = std::move(*value);
  auto done = r->finish();
  if (!done.ok()) return std::move(done).error();
  return out;
}

Result<Filters> read_filters(const Json& v) {
  auto r = strict::RecordReader::open(v, "Filters",
                                      {"attributeFilter", "textFilter", "metadataFilters", "semanticSearchText"});
  if (!r.ok()) return std::move(r).error();
  Filters out;
  auto attributes = r->required(0, read_attribute_filter);
  if (!attributes.ok()) return std::move(attributes).error();
  out.attribute_filter = std::move(*attributes);
  auto text = r->optional(1, read_text_filter);
  if (!text.ok()) return std::move(text).error();
  out.text_filter = std::move(*text);
  auto metadata = r->required(2, [](const Json& list) { return strict::read_list(list, read_metadata_filter); });
  if (!metadata.ok()) return std::move(metadata).error();
  out.metadata_filters = std::move(*metadata);
  auto semantic = r->optional(3, strict::read_string);
  if (!semantic.ok()) return std::move(semantic).error();
  out.semantic_search_text = std::move(*semantic);
  auto done = r->finish();
  if (!done.ok()) return std::move(done).error();
  return out;
}

}  // namespace db
