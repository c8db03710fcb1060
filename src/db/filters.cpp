/*
 * Turns the filter JSON into typed records, then appends those records to the image query as SQL
 * conditions with bound values. The readers check the shape and stop at the first error; search
 * fields, metadata columns and sort options are only looked up when the SQL is built. Column names
 * in the SQL come from tables in the code, while the values to compare with are bound. Each
 * condition starts with " and ", so the query must already hold one to follow. `TablesRead`
 * gathers the metadata tables that the conditions and the sort order name.
 */
#include "db/filters.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string>
#include <vector>

#include "db/columns.hpp"
#include "utils/strict_json.hpp"

namespace db {

namespace strict = utils::strict;
using utils::Result;

namespace {

// The position of a name is the value of its `TextFilterOperation`: `read_operation` casts the
// index to the enum and `operation_name` goes the other way, so "startsWith" at index 2 must be
// the enumerator with value 2. Change both orders together.
constexpr std::array<std::string_view, 5> kOperationNames = {"contains", "doesNotContain", "startsWith", "endsWith",
                                                             "equals"};

Result<TextFilterOperation> read_operation(const Json& v) {
  auto name = strict::read_variant(v, "TextFilterOperation",
                                   std::vector<std::string_view>(kOperationNames.begin(), kOperationNames.end()));
  if (!name.ok()) return std::move(name).error();
  for (size_t i = 0; i < kOperationNames.size(); ++i)
    if (*name == kOperationNames[i]) return static_cast<TextFilterOperation>(i);
  return utils::Error::text("unknown variant `" + *name + "`");  // not reached: read_variant checked it
}

// The numbers given to `optional` are positions in the field list given to `open`: 0 is "rating",
// 1 "flag", 2 "colorLabel". Reordering that list means renumbering the reads. A member left empty
// adds no condition in `handle_attribute_filters`.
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
  // `finish` can still refuse the record after its fields were read, so its result is checked
  // before `out` is given back.
  auto done = r->finish();
  if (!done.ok()) return std::move(done).error();
  return out;
}

// All three fields are required. The search field is taken as any string here; a name that
// `search_columns` does not know fails later, in `handle_text_filter`.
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
  // The lead byte tells the length: top bits 110, 1110 and 11110 start two, three and four bytes.
  // Anything else above 0x7F, such as a stray continuation byte 0x80, gets 0.
  int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  // A sequence that the end of the text cuts off is treated like a bad lead byte, which keeps the
  // reads below inside `s`. One byte is still consumed, so a caller's loop moves on.
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // The lead byte gives its low bits and each further byte six more: E3 80 80 starts as 3, becomes
  // 0xC0, then 0x3000, the ideographic space.
  uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

// The code points with Unicode's White_Space property. The zero width space U+200B lacks it, so a
// text of that character alone is not blank.
bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

}  // namespace

// Empty text is blank, as the loop never runs. The two callers differ in what blank means: the
// text filter then adds no condition, a metadata filter looks for missing values.
bool is_blank(std::string_view text) {
  size_t i = 0;
  while (i < text.size())
    if (!is_white_space(next_code_point(text, i))) return false;
  return true;
}

const char* operation_name(TextFilterOperation op) { return kOperationNames[static_cast<size_t>(op)].data(); }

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

// The attribute filter and the metadata list must be present; the other two fields may be missing.
// The semantic search text is only carried along: none of the condition builders below reads it.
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

// ---- Filter conditions and sort order ----

namespace {

// The name a table goes by in the image query.
std::string_view query_name(ColumnTable table) {
  // `i` and `lf` have to match the aliases in the image query's FROM clause, and the fixed names
  // in `handle_attribute_filters` and `sort_clause` rely on the same two.
  switch (table) {
    case ColumnTable::Image: return "i";
    case ColumnTable::LibraryFile: return "lf";
    default: return table_name(table);
  }
}

// The text filter's column groups: the searchable rows of kMetadataColumns,
// one group per table, in the image query's names.
const std::vector<std::string>& search_group(ColumnTable table) {
  // Built once, on the first call, and kept until the process ends, so references and views into
  // these strings stay valid. The table's enum value is the index, so the array needs a slot for
  // every `ColumnTable`.
  static const auto groups = [] {
    std::array<std::vector<std::string>, 5> out;
    for (const auto& c : kMetadataColumns)
      if (c.searchable)
        out[static_cast<size_t>(c.table)].push_back(std::string(query_name(c.table)) + "." + std::string(c.column));
    return out;
  }();
  return groups[static_cast<size_t>(table)];
}

// A column of the text filter, in the image query's names, with its table.
struct SearchColumn {
  // A view into the static strings of `search_group`, not a copy.
  std::string_view name;
  ColumnTable table;
};

// The columns a search field covers, in order; none for an unknown field.
std::optional<std::vector<SearchColumn>> search_columns(std::string_view field) {
  std::vector<SearchColumn> out;
  auto add = [&](std::initializer_list<ColumnTable> tables) {
    for (ColumnTable t : tables)
      for (const auto& column : search_group(t)) out.push_back({column, t});
  };
  // Picks a single column by the part after the dot, since the group's names carry their table in
  // front.
  auto add_one = [&](ColumnTable t, std::string_view name) {
    for (const auto& column : search_group(t))
      if (std::string_view(column).substr(column.find('.') + 1) == name) out.push_back({column, t});
  };
  using T = ColumnTable;
  if (field == "any") {
    add({T::LibraryFile, T::Image, T::Tag, T::Iptc, T::Exif});
  } else if (field == "searchable_metadata") {
    // The same as "any" without the keywords.
    add({T::LibraryFile, T::Image, T::Iptc, T::Exif});
  } else if (field == "searchable_iptc") {
    add({T::Iptc});
  } else if (field == "searchable_exif") {
    add({T::Exif});
  } else if (field == "title" || field == "caption") {
    add_one(T::Iptc, field);
  } else if (field == "keywords") {
    add({T::Tag});
  } else if (field == "filename") {
    add({T::LibraryFile});
  } else {
    return std::nullopt;
  }
  return out;
}

// Folds only A to Z, whatever the locale; other bytes must match exactly.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// `Image` and `LibraryFile` have no flag to set: `i` and `lf` are used without being reported, as
// `handle_attribute_filters` does. With no default label, a compiler that checks enum switches can
// point here when a table is added.
void TablesRead::add(ColumnTable table) {
  switch (table) {
    case ColumnTable::Tag: tag = true; break;
    case ColumnTable::Iptc: iptc = true; break;
    case ColumnTable::Exif: exif = true; break;
    case ColumnTable::Image:
    case ColumnTable::LibraryFile: break;
  }
}

// The result goes into the SQL as text, not as a bound value, so it is put together from the
// matching table row and never from `field_name` itself. An unknown or unfilterable name gives
// none.
std::optional<std::string> metadata_column(std::string_view field_name, TableNames names) {
  const MetadataColumn* c = filterable_column(field_name);
  if (!c) return std::nullopt;
  std::string_view table = names == TableNames::Aliased ? query_name(c->table) : table_name(c->table);
  return std::string(table) + "." + std::string(c->column);
}

bool is_tag_column(std::string_view field_name) {
  const MetadataColumn* c = filterable_column(field_name);
  return c && c->table == ColumnTable::Tag;
}

// Members that are set narrow the result together. The rating is a minimum: 3 admits 3, 4 and 5. A
// rating of 0 is still a condition, which a NULL rating does not meet.
void handle_attribute_filters(Query& q, const AttributeFilter& filter) {
  if (filter.flag) q.push_sql(" and i.flag=").push_bind(*filter.flag);
  if (filter.color_label) q.push_sql(" and i.color_label=").push_bind(*filter.color_label);
  if (filter.rating) q.push_sql(" and i.rating>=").push_bind(*filter.rating);
}

Status handle_text_filter(Query& q, const TextFilter& filter, TablesRead& reads) {
  // Tested before the field is looked up, so a blank text passes even with an unknown search
  // field.
  if (is_blank(filter.search_text)) return utils::ok_status();
  auto columns = search_columns(filter.search_field);
  if (!columns) return utils::Error::text("unknown search field " + utils::debug_quoted(filter.search_field));

  if (filter.operation == TextFilterOperation::DoesNotContain) {
    // Admitted only when no searched column holds the text. NULL holds
    // nothing; keywords are looked up over all of the image's keywords, so
    // an image with one matching keyword is left out whatever its others.
    q.push_sql(" and not (");
    for (size_t k = 0; k < columns->size(); ++k) {
      if (k) q.push_sql(" or ");
      const SearchColumn& col = (*columns)[k];
      if (col.table == ColumnTable::Tag) {
        // A subquery of its own: no join.
        q.push_sql("exists (select 1 from tag as kw where kw.image_id = i.id and kw.tag_name like '%' || ")
            .push_bind(filter.search_text)
            .push_sql(" || '%')");
      } else {
        reads.add(col.table);
        // Without `coalesce`, a NULL column would make the comparison NULL, and `not (NULL)` is
        // NULL too: the image would be dropped although the column does not hold the text.
        q.push_sql("coalesce(")
            .push_sql(col.name)
            .push_sql(", '') like '%' || ")
            .push_bind(filter.search_text)
            .push_sql(" || '%'");
      }
    }
    q.push_sql(")");
    return utils::ok_status();
  }

  // Each column is written as name, infix, bound text, suffix. Contains over columns a and b gives
  // "(a like '%' || ? || '%' or b like '%' || ? || '%')": the first suffix carries the "or", the
  // last one the closing parenthesis. By default SQLite's LIKE ignores ASCII case and "=" does
  // not, so Equals is also stricter about case.
  std::string_view infix, first_suffix, last_suffix;
  switch (filter.operation) {
    case TextFilterOperation::Contains:
      infix = " like '%' || ", first_suffix = " || '%' or ", last_suffix = " || '%')";
      break;
    case TextFilterOperation::StartsWith:
      infix = " like ", first_suffix = " || '%' or ", last_suffix = " || '%')";
      break;
    case TextFilterOperation::EndsWith: infix = " like '%' || ", first_suffix = " or ", last_suffix = ")"; break;
    case TextFilterOperation::Equals:
    default: infix = " = ", first_suffix = " or ", last_suffix = ")"; break;
  }
  q.push_sql(" and (");
  for (size_t k = 0; k < columns->size(); ++k) {
    // No `coalesce` is needed in this direction: a NULL column cannot match, and "NULL or true" is
    // still true when another column does.
    reads.add((*columns)[k].table);
    q.push_sql((*columns)[k].name).push_sql(infix).push_bind(filter.search_text);
    q.push_sql(k + 1 < columns->size() ? first_suffix : last_suffix);
  }
  return utils::ok_status();
}

// The filters are joined with "and", so an image has to meet all of them. When a later filter
// names an unknown column, `q` already holds the conditions of those before it: after a failure
// the query is half built and not fit to run.
Status handle_metadata_filters(Query& q, const std::vector<MetadataFilter>& filters, TableNames names,
                               TablesRead& reads) {
  for (const auto& f : filters) {
    auto column = metadata_column(f.field_name, names);
    if (!column) return utils::Error::text("unknown metadata column " + utils::debug_quoted(f.field_name));
    // The look-up cannot give null here, because `metadata_column` found a row for the same name
    // just above.
    reads.add(filterable_column(f.field_name)->table);
    if (is_blank(f.field_value)) {
      // The browser's "Unknown" row stands for both NULL and the empty text.
      q.push_sql(" and (").push_sql(*column).push_sql(" is null or ").push_sql(*column).push_sql(" = '')");
    } else {
      q.push_sql(" and ").push_sql(*column).push_sql(" = ").push_bind(f.field_value);
    }
  }
  return utils::ok_status();
}

Result<std::optional<std::string>> sort_clause(std::string_view sort_option, std::string_view sort_order,
                                               TablesRead& reads) {
  // Success without a clause, which leaves the ordering to the caller. This name is matched
  // exactly, unlike the options below, and the sort order is not checked in this case.
  if (sort_option == "default") return std::optional<std::string>{};
  struct SortColumn {
    std::string_view option;
    std::string_view column;
    ColumnTable table;
  };
  using T = ColumnTable;
  // The request only chooses a row; the SQL text is fixed here. For capture times, "2014:11:24
  // 10:00:00" becomes "2014-11-24T10:00:00". Left as it is, it would sort after every file time of
  // 2014, since ':' comes after '-' in byte order.
  static constexpr SortColumn kSortColumns[] = {
      {"rating", "i.rating", T::Image},
      {"flag", "i.flag", T::Image},
      {"name", "lf.original_file_name", T::LibraryFile},
      {"extension", "lf.extension", T::LibraryFile},
      // The column holds EXIF dates ("2014:11:24 10:00:00") beside file
      // times ("2026-12-15T08:00:00.000Z"); both are ordered as
      // "YYYY-MM-DDTHH:MM:SS..." so the order is that of the dates.
      {"capture_time",
       "(CASE WHEN substr(i.capture_time, 5, 1) = ':' AND substr(i.capture_time, 8, 1) = ':' THEN "
       "substr(i.capture_time, 1, 4) || '-' || substr(i.capture_time, 6, 2) || '-' || substr(i.capture_time, 9, 2) "
       "|| 'T' || substr(i.capture_time, 12) ELSE i.capture_time END)",
       T::Image},
      {"label_color", "i.color_label", T::Image},
  };
  const SortColumn* chosen = nullptr;
  for (const auto& c : kSortColumns)
    if (iequals_ascii(c.option, sort_option)) chosen = &c;
  if (!chosen) return utils::Error::text("unknown sort option " + utils::debug_quoted(std::string(sort_option)));
  std::string_view direction;
  // An empty order means ascending; any other word than the two known ones is an error, not a
  // fallback.
  if (sort_order.empty() || iequals_ascii(sort_order, "asc")) direction = "ASC";
  else if (iequals_ascii(sort_order, "desc")) direction = "DESC";
  else return utils::Error::text("unknown sort order " + utils::debug_quoted(std::string(sort_order)));
  // Recorded only once both the option and the order are accepted, so a failed call leaves `reads`
  // as it was.
  reads.add(chosen->table);
  // Ties keep the catalog's order (ascending image id).
  return std::optional<std::string>(" ORDER BY " + std::string(chosen->column) + " " + std::string(direction) +
                                    ", i.id ASC");
}

}  // namespace db
