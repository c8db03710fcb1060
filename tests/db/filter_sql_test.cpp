// The SQL text that the filters and the sort order add: fixed names only,
// every page-supplied value bound.
#include <gtest/gtest.h>

#include "db/filters.hpp"

namespace {

using db::Query;

// Throws when the bind is missing or holds something other than text, so a value bound with the
// wrong type fails the test instead of comparing as text.
std::string bound_text(const Query& q, size_t i) { return std::get<std::string>(q.binds().at(i)); }

TEST(FilterSql, AttributeConditionsInOrderWithBoundValues) {
  Query q("x");
  // The record lists rating, flag, color label, but the conditions come out as flag, color label,
  // rating. The binds must follow the SQL and not the record, so the rating 3 ends up at index 2.
  db::AttributeFilter f{3u, std::string("picked' or '1'='1"), std::string("red")};
  db::handle_attribute_filters(q, f);
  EXPECT_EQ(q.sql(), "x and i.flag=? and i.color_label=? and i.rating>=?");
  ASSERT_EQ(q.binds().size(), 3u);
  EXPECT_EQ(bound_text(q, 0), "picked' or '1'='1");
  EXPECT_EQ(bound_text(q, 1), "red");
  // The rating is bound as a 64-bit integer, so it compares as a number in "i.rating>=?".
  EXPECT_EQ(std::get<int64_t>(q.binds()[2]), 3);

  Query none("x");
  // A record with all three fields unset must not leave a stray "and" behind.
  db::handle_attribute_filters(none, db::AttributeFilter{});
  EXPECT_EQ(none.sql(), "x");
}

TEST(FilterSql, TextConditionPerOperation) {
  struct Case {
    db::TextFilterOperation op;
    const char* sql;
  };
  // The wildcards sit in the SQL and are joined to the bound text with ||, so the bind is exactly
  // what was typed. Only the negated form needs coalesce: for a null file name, "not (null like
  // ...)" is null and the row would be dropped, whereas '' does not contain the text and the row
  // stays.
  const Case cases[] = {
      {db::TextFilterOperation::Contains,
       " and (lf.original_file_name like '%' || ? || '%')"},
      {db::TextFilterOperation::StartsWith, " and (lf.original_file_name like ? || '%')"},
      {db::TextFilterOperation::EndsWith, " and (lf.original_file_name like '%' || ?)"},
      {db::TextFilterOperation::Equals, " and (lf.original_file_name = ?)"},
      {db::TextFilterOperation::DoesNotContain,
       " and not (coalesce(lf.original_file_name, '') like '%' || ? || '%')"},
  };
  for (const auto& c : cases) {
    Query q;
    ASSERT_TRUE(db::handle_text_filter(q, {"filename", " it's ", c.op}).ok());
    EXPECT_EQ(q.sql(), c.sql) << db::operation_name(c.op);
    ASSERT_EQ(q.binds().size(), 1u);
    EXPECT_EQ(bound_text(q, 0), " it's ");  // untrimmed
  }
}

TEST(FilterSql, TextConditionColumnCounts) {
  // Each compared column has its own "?" and binds the text again, so the bind count tells how
  // many columns a search field covers. Adding a column to a group changes the number here,
  // equally for the plain and the negated form.
  const std::pair<const char*, size_t> cases[] = {
      {"any", 28}, {"searchable_metadata", 27}, {"searchable_iptc", 17}, {"searchable_exif", 6},
      {"title", 1}, {"caption", 1}, {"keywords", 1}, {"filename", 1},
  };
  for (auto [field, count] : cases) {
    for (auto op : {db::TextFilterOperation::Contains, db::TextFilterOperation::DoesNotContain}) {
      Query q;
      ASSERT_TRUE(db::handle_text_filter(q, {field, "sun", op}).ok()) << field;
      EXPECT_EQ(q.binds().size(), count) << field;
    }
  }
  Query q;
  ASSERT_TRUE(db::handle_text_filter(q, {"keywords", "sun", db::TextFilterOperation::DoesNotContain}).ok());
  // The negation stands outside the exists, so an image without a single keyword passes. Negating
  // the inner comparison would instead ask for some keyword that does not match. No coalesce is
  // needed, since exists is never null.
  EXPECT_EQ(q.sql(),
            " and not (exists (select 1 from tag as kw where kw.image_id = i.id and kw.tag_name like '%' || ? "
            "|| '%'))");
}

TEST(FilterSql, BlankSearchTextAddsNothing) {
  for (const char* text : {"", "   ", "\t\n"}) {
    // The unknown field "nonsense" would be refused with a real search text. Getting ok here
    // proves that the blank check comes first.
    Query q("x");
    // Not even the search field is looked at.
    ASSERT_TRUE(db::handle_text_filter(q, {"nonsense", text, db::TextFilterOperation::Contains}).ok());
    EXPECT_EQ(q.sql(), "x");
    EXPECT_TRUE(q.binds().empty());
  }
}

TEST(FilterSql, MetadataConditionsResolveTheQueryNames) {
  Query q;
  // The value " " is blank and becomes a test for null or empty text without a placeholder, which
  // is why four filters give only three binds. By default the prefix "image." is written as the
  // alias "i.", while "exif." and "tag." stay.
  std::vector<db::MetadataFilter> f = {
      {"exif.camera_make", "Canon"}, {"image.color_label", " "}, {"image.rating", "3"}, {"tag.tag_name", "sun"}};
  ASSERT_TRUE(db::handle_metadata_filters(q, f).ok());
  EXPECT_EQ(q.sql(),
            " and exif.camera_make = ? and (i.color_label is null or i.color_label = '') and i.rating = ? and "
            "tag.tag_name = ?");
  ASSERT_EQ(q.binds().size(), 3u);
  EXPECT_EQ(bound_text(q, 0), "Canon");

  Query full;
  ASSERT_TRUE(db::handle_metadata_filters(full, {{"image.flag", "picked"}}, db::TableNames::Full).ok());
  EXPECT_EQ(full.sql(), " and image.flag = ?");
}

// Every name that the page supplies and that would become SQL text is taken
// from a fixed list; anything else is refused and leaves the SQL alone.
TEST(FilterSql, InjectedNamesAreRefused) {
  // Besides injected text, the list holds a name in the wrong case, plausible names outside the
  // fixed list, the alias form "i.rating" that the builder itself writes, and the empty name.
  const char* names[] = {"exif.camera_make = '' or 1=1 --", "exif.camera_make;drop table image",
                         "EXIF.CAMERA_MAKE", "exif.gps_data", "library_file.filetype", "iptc.location", "none",
                         "i.rating", ""};
  for (const char* name : names) {
    Query q("x");
    // A valid filter goes first, so the refusal has to come even after an accepted condition.
    auto st = db::handle_metadata_filters(q, {{"exif.flash", "1"}, {name, "v"}});
    EXPECT_FALSE(st.ok()) << name;
    // The empty string is found in any text at position 0, so for the empty name a character that
    // the SQL does not contain is searched for instead.
    EXPECT_EQ(q.sql().find(name[0] ? name : "\x01"), std::string::npos) << name;
    EXPECT_FALSE(db::metadata_column(name, db::TableNames::Full)) << name;
  }
  for (const char* field : {"any) or (1=1", "ANY", "Keywords", "lf.original_file_name", ""}) {
    Query q("x");
    EXPECT_FALSE(db::handle_text_filter(q, {field, "sun", db::TextFilterOperation::Contains}).ok()) << field;
    EXPECT_EQ(q.sql(), "x");
  }
}

TEST(FilterSql, SortClauses) {
  // Option and direction are matched without regard to case, and an empty direction means ASC. The
  // id is always the last key and stays ascending even under DESC, so rows with equal values keep
  // one fixed order.
  const std::tuple<const char*, const char*, const char*> accepted[] = {
      {"rating", "DESC", " ORDER BY i.rating DESC, i.id ASC"},
      {"Rating", "desc", " ORDER BY i.rating DESC, i.id ASC"},
      {"flag", "", " ORDER BY i.flag ASC, i.id ASC"},
      {"name", "asc", " ORDER BY lf.original_file_name ASC, i.id ASC"},
      {"extension", "aSc", " ORDER BY lf.extension ASC, i.id ASC"},
      {"label_color", "desc", " ORDER BY i.color_label DESC, i.id ASC"},
  };
  for (auto [option, order, sql] : accepted) {
    auto c = db::sort_clause(option, order);
    ASSERT_TRUE(c.ok()) << option << " " << order << ": " << c.error().display;
    // There are three outcomes: refused, accepted without a clause, and accepted with a clause.
    // The outer check covers the first, this one tells the other two apart.
    ASSERT_TRUE(*c);
    EXPECT_EQ(**c, sql);
  }
  // "default" adds no clause, and its direction is neither used nor checked, so even this text is
  // accepted.
  auto d = db::sort_clause("default", "sideways; drop table image");
  ASSERT_TRUE(d.ok());
  EXPECT_FALSE(*d);

  // "Default" is refused although "Rating" is accepted above: the word "default" is compared
  // exactly. Directions are not trimmed, so " asc" fails too.
  const std::pair<const char*, const char*> refused[] = {
      {"Default", "asc"}, {"rating; drop table image", "asc"}, {"i.rating", "asc"}, {"", "asc"},
      {"rating", "asc; drop table image"}, {"rating", "ascending"}, {"rating", " asc"}, {"label_colour", "asc"},
  };
  for (auto [option, order] : refused) EXPECT_FALSE(db::sort_clause(option, order).ok()) << option << "|" << order;
}

}  // namespace
