// The strict readers of the filter records: accepted shapes and the exact
// texts of their refusals.
#include <gtest/gtest.h>

#include "db/filters.hpp"

namespace {

Json parse(const char* text) { return Json::parse(text); }

TEST(FilterReaders, EmptySetInBothShapes) {
  // A set can be an object with named fields or an array in the fixed order attribute filter, text
  // filter, metadata filters, semantic text. Unknown keys such as "extra" are ignored, and null in
  // an optional place counts as absent.
  for (const char* text : {R"({"attributeFilter": {}, "metadataFilters": []})",
                           R"({"attributeFilter": {}, "metadataFilters": [], "extra": 5, "textFilter": null})",
                           R"([{}, null, [], null])"}) {
    SCOPED_TRACE(text);
    auto f = db::read_filters(parse(text));
    ASSERT_TRUE(f.ok()) << f.error().display;
    // One expectation covers all three optional fields: if any of them is set, the expression is
    // true and the check fails.
    EXPECT_FALSE(f->attribute_filter.rating || f->attribute_filter.flag || f->attribute_filter.color_label);
    EXPECT_FALSE(f->text_filter);
    EXPECT_TRUE(f->metadata_filters.empty());
    EXPECT_FALSE(f->semantic_search_text);
  }
}

TEST(FilterReaders, FullSetInBothShapes) {
  // The shape is chosen anew at each level: the object holds one positional metadata filter and
  // the array holds one keyed filter with its keys reversed. The operation may be a bare name or
  // an object with that name as its single key and null as its value. Both texts must give the
  // same record.
  for (const char* text :
       {R"({"semanticSearchText": "a dog", "metadataFilters": [{"fieldName": "exif.camera_make", "fieldValue": ""},
            ["image.flag", "picked"]], "textFilter": {"searchField": "any", "searchText": "sun",
            "operation": "doesNotContain"}, "attributeFilter": {"rating": 3, "flag": "picked", "colorLabel": "red"}})",
        R"([[3, "picked", "red"], ["any", "sun", {"doesNotContain": null}],
            [["exif.camera_make", ""], {"fieldValue": "picked", "fieldName": "image.flag"}], "a dog"])"}) {
    SCOPED_TRACE(text);
    auto f = db::read_filters(parse(text));
    ASSERT_TRUE(f.ok()) << f.error().display;
    // Comparing an optional with a plain value is false when it is empty, so no separate presence
    // check is needed here. The text filter below is dereferenced and therefore needs its own
    // assertion first.
    EXPECT_EQ(f->attribute_filter.rating, 3u);
    EXPECT_EQ(f->attribute_filter.flag, "picked");
    EXPECT_EQ(f->attribute_filter.color_label, "red");
    ASSERT_TRUE(f->text_filter);
    EXPECT_EQ(f->text_filter->search_field, "any");
    EXPECT_EQ(f->text_filter->search_text, "sun");
    EXPECT_EQ(f->text_filter->operation, db::TextFilterOperation::DoesNotContain);
    ASSERT_EQ(f->metadata_filters.size(), 2u);
    EXPECT_EQ(f->metadata_filters[0].field_name, "exif.camera_make");
    // An empty value is kept as empty text and not treated as missing. What it means, null or
    // empty in the column, is decided later when the SQL is built.
    EXPECT_EQ(f->metadata_filters[0].field_value, "");
    EXPECT_EQ(f->metadata_filters[1].field_value, "picked");
    EXPECT_EQ(f->semantic_search_text, "a dog");
  }
}

TEST(FilterReaders, EveryOperation) {
  // These five spellings are the wire names, and operation_name has to give back the same spelling
  // that the reader accepts. A new operation must be added on both sides and in this table.
  const std::pair<const char*, db::TextFilterOperation> cases[] = {
      {"contains", db::TextFilterOperation::Contains},     {"doesNotContain", db::TextFilterOperation::DoesNotContain},
      {"startsWith", db::TextFilterOperation::StartsWith}, {"endsWith", db::TextFilterOperation::EndsWith},
      {"equals", db::TextFilterOperation::Equals},
  };
  for (auto [name, op] : cases) {
    Json j = {{"attributeFilter", Json::object()},
              {"metadataFilters", Json::array()},
              {"textFilter", {{"searchField", "any"}, {"searchText", "x"}, {"operation", name}}}};
    auto f = db::read_filters(j);
    ASSERT_TRUE(f.ok()) << name << ": " << f.error().display;
    EXPECT_EQ(f->text_filter->operation, op) << name;
    EXPECT_STREQ(db::operation_name(op), name);
  }
}

TEST(FilterReaders, PositionalAttributeFilter) {
  // In the positional form an unset field is written as null and cannot be left out: two elements
  // instead of three are refused, as the table of refusals shows.
  auto f = db::read_filters(parse(R"({"attributeFilter": [3, "picked", null], "metadataFilters": []})"));
  ASSERT_TRUE(f.ok()) << f.error().display;
  EXPECT_EQ(f->attribute_filter.rating, 3u);
  EXPECT_EQ(f->attribute_filter.flag, "picked");
  EXPECT_FALSE(f->attribute_filter.color_label);
}

// Each refused input with the reader's exact message.
TEST(FilterReaders, RefusalTexts) {
  // The messages follow a few patterns. A wrong kind of value is an "invalid type" and a number
  // outside the range an "invalid value": 4294967296 is 2^32, one more than the largest u32, and
  // -1 lies below the smallest, while 2.5 and "3" are never converted. An array that is too short
  // names the record and its element count; one that is too long only says that fewer were
  // expected. So [{}, null, []] fails with length 3 although the semantic text it lacks is
  // optional.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"metadataFilters": []})", "missing field `attributeFilter`"},
      {R"({"attributeFilter": {}})", "missing field `metadataFilters`"},
      {R"({"attributeFilter": null, "metadataFilters": []})", "invalid type: null, expected struct AttributeFilter"},
      {R"("filters")", "invalid type: string \"filters\", expected struct Filters"},
      {R"(null)", "invalid type: null, expected struct Filters"},
      {R"(7)", "invalid type: integer `7`, expected struct Filters"},
      {R"([{}, null, []])", "invalid length 3, expected struct Filters with 4 elements"},
      {R"([{}, null, [], null, 1])", "invalid length 5, expected fewer elements in array"},
      {R"({"attributeFilter": {"rating": -1}, "metadataFilters": []})", "invalid value: integer `-1`, expected u32"},
      {R"({"attributeFilter": {"rating": 2.5}, "metadataFilters": []})",
       "invalid type: floating point `2.5`, expected u32"},
      {R"({"attributeFilter": {"rating": 4294967296}, "metadataFilters": []})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"attributeFilter": {"rating": "3"}, "metadataFilters": []})", "invalid type: string \"3\", expected u32"},
      {R"({"attributeFilter": {"flag": true}, "metadataFilters": []})",
       "invalid type: boolean `true`, expected a string"},
      {R"({"attributeFilter": [1, null], "metadataFilters": []})",
       "invalid length 2, expected struct AttributeFilter with 3 elements"},
      {R"({"attributeFilter": [1, null, null, null], "metadataFilters": []})",
       "invalid length 4, expected fewer elements in array"},
      {R"({"attributeFilter": {}, "metadataFilters": {}})", "invalid type: map, expected a sequence"},
      {R"({"attributeFilter": {}, "metadataFilters": [], "semanticSearchText": 1})",
       "invalid type: integer `1`, expected a string"},
      {R"({"attributeFilter": {}, "metadataFilters": [], "textFilter": "any"})",
       "invalid type: string \"any\", expected struct TextFilter"},
      {R"({"attributeFilter": {}, "metadataFilters": [], "textFilter": {"searchField": "any", "searchText": "x"}})",
       "missing field `operation`"},
      {R"({"attributeFilter": {}, "metadataFilters": [], "textFilter": ["any", "x"]})",
       "invalid length 2, expected struct TextFilter with 3 elements"},
      {R"({"attributeFilter": {}, "metadataFilters": [],
           "textFilter": {"searchField": "any", "searchText": "x", "operation": "Contains"}})",
       "unknown variant `Contains`, expected one of `contains`, `doesNotContain`, `startsWith`, `endsWith`, "
       "`equals`"},
      {R"({"attributeFilter": {}, "metadataFilters": [],
           "textFilter": {"searchField": "any", "searchText": "x", "operation": {"sideways": null}}})",
       "unknown variant `sideways`, expected one of `contains`, `doesNotContain`, `startsWith`, `endsWith`, "
       "`equals`"},
      {R"({"attributeFilter": {}, "metadataFilters": [{"fieldName": "exif.flash", "fieldValue": null}]})",
       "invalid type: null, expected a string"},
      {R"({"attributeFilter": {}, "metadataFilters": [{"fieldName": "exif.flash"}]})", "missing field `fieldValue`"},
      {R"({"attributeFilter": {}, "metadataFilters": [["exif.flash"]]})",
       "invalid length 1, expected struct MetadataFilter with 2 elements"},
      {R"({"attributeFilter": {}, "metadataFilters": [["exif.flash", "", ""]]})",
       "invalid length 3, expected fewer elements in array"},
      {R"({"attributeFilter": {}, "metadataFilters": ["exif.flash"]})",
       "invalid type: string \"exif.flash\", expected struct MetadataFilter"},
  };
  for (auto [text, message] : cases) {
    auto f = db::read_filters(parse(text));
    // Has to stop the test when the input is accepted, because the next line reads the error,
    // which exists only after a refusal.
    ASSERT_FALSE(f.ok()) << text;
    EXPECT_EQ(f.error().display, message) << text;
  }
}

TEST(FilterReaders, KeysAreCaseSensitive) {
  auto f = db::read_filters(
      parse(R"({"AttributeFilter": {}, "attributeFilter": {"Rating": 5}, "metadataFilters": []})"));
  ASSERT_TRUE(f.ok()) << f.error().display;
  EXPECT_FALSE(f->attribute_filter.rating);
}

TEST(FilterReaders, BlankTexts) {
  EXPECT_TRUE(db::is_blank(""));
  EXPECT_TRUE(db::is_blank("   "));
  // Blank means white space in the Unicode sense: the no-break space U+00A0 and the ideographic
  // space U+3000 count as well as tab and newline. A check of ASCII spaces alone would fail here.
  EXPECT_TRUE(db::is_blank("\t\n\u00a0\u3000"));
  EXPECT_FALSE(db::is_blank(" a "));
  // The byte 0xFF never occurs in valid UTF-8. Text that cannot be decoded counts as content and
  // not as blank.
  EXPECT_FALSE(db::is_blank("\xff"));
}

}  // namespace
