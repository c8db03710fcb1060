// What the filters and sort orders return from a small real catalog: which
// images each text field and operation finds, and that page-supplied values
// stay data and page-supplied names outside the fixed lists are refused,
// with the catalog untouched and no SQL in the error.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "db/filters.hpp"
#include "db/queries.hpp"
#include "support/catalog_environment.hpp"

namespace {

// The columns a text search may look in, as the page names its fields.
const std::vector<std::string> kIptc = {"iptc.caption",
                                        "iptc.title",
                                        "iptc.copyright",
                                        "iptc.copyright_status",
                                        "iptc.copyright_info_url",
                                        "iptc.rights_usage_terms",
                                        "iptc.city",
                                        "iptc.province_state",
                                        "iptc.creator",
                                        "iptc.byline_title",
                                        "iptc.country_name",
                                        "iptc.headline",
                                        "iptc.subject",
                                        "iptc.writer",
                                        "iptc.category",
                                        "iptc.credit",
                                        "iptc.source"};
// SetUp splits these names at the dot into table and column, so each entry here and in kIptc must
// be a real "table.column" of the catalog.
const std::vector<std::string> kExif = {"exif.camera_make", "exif.lens_specification", "exif.camera_model",
                                        "exif.lens_make",   "exif.lens_model",         "exif.artist"};
const std::string kFileName = "library_file.original_file_name", kKeyword = "tag.tag_name";

// Folder /marked: one image per searchable column, the only one whose
// column holds "zebra" (as "the Zebra crossing", or the file "zebra.jpg"),
// and image 199 with nothing set. Folder /names: file names for the
// operations. Folder /attrs: one picked, red, 4-star image.
std::vector<std::string> marked_columns() {
  // The order decides the image ids: the file name gets 100, the keyword 101, the 17 IPTC columns
  // 102 to 118 and the 6 EXIF columns 119 to 124.
  std::vector<std::string> all = {kFileName, kKeyword};
  all.insert(all.end(), kIptc.begin(), kIptc.end());
  all.insert(all.end(), kExif.begin(), kExif.end());
  return all;
}
// The image id whose `column` holds the mark.
int64_t marked_image(const std::string& column) {
  // The id is 100 plus the column's place in the list: "iptc.title" stands at index 3, so its
  // image is 103. A name that is not in the list gives 125, which no image has.
  auto all = marked_columns();
  return 100 + (std::find(all.begin(), all.end(), column) - all.begin());
}

// 201 and 202 both hold "it's", but only 201 has a blank on each side of it. 203 is the only png,
// and the name of 204 is itself SQL text, so a search for such text has something real to find.
const std::vector<std::pair<int64_t, std::string>> kNames = {{201, "say it's done.jpg"},
                                                             {202, "it's.jpg"},
                                                             {203, "plain.png"},
                                                             {204, "x'); delete from image; --.jpg"},
                                                             {205, "100%.jpg"}};

// Binds the values in the order of the question marks. A failed ASSERT leaves only this function,
// so the caller goes on with its next statement; the failure is still recorded as fatal, and gtest
// then runs no test after the environment's SetUp.
void run(db::PooledConnection& c, const std::string& sql, const std::vector<db::Value>& binds) {
  db::Query q(sql);
  for (const auto& b : binds) q.bind(b);
  auto done = c->execute(q);
  ASSERT_TRUE(done.ok()) << sql << ": " << done.error().display;
}

// Uses one id for both the library_file and the image row, so that the tests can name an image by
// a single number.
void add_image(db::PooledConnection& c, int64_t id, int64_t folder, const std::string& folder_path,
               const std::string& name, const std::string& flag = "unpicked", const std::string& label = "none",
               int64_t rating = 0) {
  // The name needs a dot. Without one, rfind gives npos, npos + 1 wraps to 0, and both the
  // extension and the base name become the whole name.
  const std::string ext = name.substr(name.rfind('.') + 1);
  run(c,
      "insert into library_file (id, original_file_name, base_name, extension, image_path, source_image_path, "
      "folder_id) values (?, ?, ?, ?, ?, ?, ?)",
      {db::Value(id), db::Value(name), db::Value(name.substr(0, name.rfind('.'))), db::Value(ext),
       db::Value(folder_path + "/" + name), db::Value("/card/" + name), db::Value(folder)});
  run(c, "insert into image (id, library_file_id, rating, flag, color_label) values (?, ?, ?, ?, ?)",
      {db::Value(id), db::Value(id), db::Value(rating), db::Value(flag), db::Value(label)});
  // The exif and iptc rows start with nothing but their image id. SetUp marks columns with UPDATE,
  // which would succeed without changing anything if the row were not there.
  run(c, "insert into exif (image_id) values (?)", {db::Value(id)});
  run(c, "insert into iptc (image_id) values (?)", {db::Value(id)});
}

// Fills the catalog once for all tests of this file. They share these rows and expect exact ids,
// so a test must leave the rows as it found them.
class Catalog : public testing_support::CatalogEnvironment {
 public:
  Catalog() : CatalogEnvironment("korvel-filter-queries") {}
  void SetUp() override {
    CatalogEnvironment::SetUp();
    auto c = db::get_write_pool().acquire();
    ASSERT_TRUE(c.ok()) << c.error().display;
    auto& conn = *c;
    run(conn,
        "insert into folder (id, name, path) values (1, 'marked', '/marked'), (2, 'names', '/names'), "
        "(3, 'attrs', '/attrs')",
        {});
    for (const auto& column : marked_columns()) {
      const int64_t id = marked_image(column);
      // The file name is marked in small letters and the other columns with a capital Z, so a
      // search for "zebra" finds them all only if letter case is ignored.
      add_image(conn, id, 1, "/marked", column == kFileName ? "zebra.jpg" : "img" + std::to_string(id) + ".jpg");
      if (column == kKeyword) {
        run(conn, "insert into tag (image_id, tag_name) values (?, 'the Zebra crossing')", {db::Value(id)});
      } else if (column != kFileName) {
        const auto dot = column.find('.');
        // Table and column names cannot be bound, so they are joined into the statement; they come
        // from the constants above. "iptc.title" becomes "update iptc set title = ...".
        run(conn,
            "update " + column.substr(0, dot) + " set " + column.substr(dot + 1) +
                " = 'the Zebra crossing' where image_id = ?",
            {db::Value(id)});
      }
    }
    // Matches no search for the mark, so it belongs in every "does not contain" result.
    add_image(conn, 199, 1, "/marked", "img199.jpg");
    for (const auto& [id, name] : kNames) add_image(conn, id, 2, "/names", name);
    // 301 and 304 share rating 4, which gives the sort test a tie; 301 and 302 share a label but
    // differ in flag, which keeps the attribute conditions apart.
    add_image(conn, 301, 3, "/attrs", "a.jpg", "picked", "red", 4);
    add_image(conn, 302, 3, "/attrs", "b.jpg", "rejected", "red", 2);
    add_image(conn, 303, 3, "/attrs", "c.jpg", "picked", "blue", 5);
    add_image(conn, 304, 3, "/attrs", "d.jpg", "unpicked", "none", 4);
  }
};
// The variable exists only to make the call during static initialisation, before RUN_ALL_TESTS.
// gtest takes ownership of the environment and deletes it, so nothing here may.
const auto* const env = ::testing::AddGlobalTestEnvironment(new Catalog);

// Every row of the catalog, as text: what a change to any row would show.
std::string catalog_state() {
  // The exif and iptc lines are counts: count(*) counts rows and count(column) skips nulls. SetUp
  // adds 35 rows to each table: 25 marked images, image 199, five names and four attribute images.
  std::string out;
  for (const char* sql :
       {"select group_concat(id || ':' || original_file_name, '|') from library_file",
        "select group_concat(id || ':' || rating || flag || color_label, '|') from image",
        "select count(*) || ':' || count(camera_make) || ':' || count(artist) from exif",
        "select count(*) || ':' || count(title) || ':' || count(source) from iptc",
        "select group_concat(image_id || tag_name, '|') from tag", "select group_concat(path, '|') from folder"}) {
    auto row = db::get_read_pool().fetch_one(db::Query(sql));
    EXPECT_TRUE(row.ok()) << sql;
    if (!row.ok()) continue;
    auto text = row->text_at(0);
    // group_concat over an empty table is SQL null. Writing "null" when there is no text keeps one
    // line for each query that ran, so an emptied table still shows as a difference.
    out += (text.ok() ? *text : std::string("null")) + "\n";
  }
  return out;
}

db::Filters text_filter(const std::string& field, const std::string& text, db::TextFilterOperation op) {
  db::Filters f;
  f.text_filter = db::TextFilter{field, text, op};
  return f;
}

// Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. A refused
// query gives the empty set but has already failed the test, so a case that wants no images cannot
// pass by error. The set drops order and repeats; sorted_ids keeps both.
std::set<int64_t> found(const std::string& path, const db::Filters& filters) {
  auto images = db::get_images_in_path(path, filters, "default", "");
  EXPECT_TRUE(images.ok()) << (images.ok() ? "" : images.error().display);
  std::set<int64_t> ids;
  if (images.ok())
    for (const auto& i : *images) ids.insert(i.id);
  return ids;
}

std::set<int64_t> all_in(const std::string& path) { return found(path, {}); }

std::set<int64_t> marked_in(const std::vector<std::string>& columns) {
  std::set<int64_t> ids;
  for (const auto& c : columns) ids.insert(marked_image(c));
  return ids;
}

std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Each search field looks in its own columns and no other; "does not
// contain" finds exactly the rest, images without any value among them.
TEST(TextFilter, EachFieldSearchesItsColumns) {
  // "any" covers all 25 marked columns, so its rest is image 199 alone. "searchable_metadata"
  // leaves out the keyword, so its rest is 101 and 199.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"any", join({{kFileName, kKeyword}, kIptc, kExif})},
      {"searchable_metadata", join({{kFileName}, kIptc, kExif})},
      {"searchable_iptc", kIptc},
      {"searchable_exif", kExif},
      {"title", {"iptc.title"}},
      {"caption", {"iptc.caption"}},
      {"keywords", {kKeyword}},
      {"filename", {kFileName}},
  };
  const auto everything = all_in("/marked");
  // 25 marked images and image 199 make 26. The check comes first because each "does not contain"
  // result below is worked out from this set.
  ASSERT_EQ(everything.size(), marked_columns().size() + 1);
  for (const auto& [field, columns] : cases) {
    SCOPED_TRACE(field);
    const auto want = marked_in(columns);
    EXPECT_EQ(found("/marked", text_filter(field, "zebra", db::TextFilterOperation::Contains)), want);
    std::set<int64_t> rest;
    // set_difference needs both ranges sorted, which std::set gives.
    std::set_difference(everything.begin(), everything.end(), want.begin(), want.end(),
                        std::inserter(rest, rest.end()));
    EXPECT_EQ(found("/marked", text_filter(field, "zebra", db::TextFilterOperation::DoesNotContain)), rest);
  }
}

// The attributes are searched as text by "any" and "searchable_metadata".
TEST(TextFilter, AttributesAreSearchedAsText) {
  // "5" is the rating of 303 compared as text, "rejected" the flag of 302 and "blue" the label of
  // 303. The last two cases show that the IPTC and EXIF fields leave the attributes out.
  const std::tuple<const char*, const char*, std::set<int64_t>> cases[] = {
      {"any", "rejected", {302}},      {"searchable_metadata", "blue", {303}}, {"any", "5", {303}},
      {"searchable_iptc", "blue", {}}, {"searchable_exif", "rejected", {}},
  };
  for (const auto& [field, text, want] : cases)
    EXPECT_EQ(found("/attrs", text_filter(field, text, db::TextFilterOperation::Equals)), want) << field << " " << text;
}

// The text is used as it stands (not trimmed), quotes and all.
TEST(TextFilter, EachOperationOnFileNames) {
  using Op = db::TextFilterOperation;
  // " it's " must find 201 alone; trimmed, it would find 202 as well. "done" ends no name and
  // "plain" equals none, because the extension is part of the text compared.
  const std::tuple<Op, const char*, std::set<int64_t>> cases[] = {
      {Op::Contains, " it's ", {201}},
      {Op::Contains, "it's", {201, 202}},
      {Op::Contains, "IT'S", {201, 202}},
      {Op::StartsWith, "it's", {202}},
      {Op::StartsWith, "plain", {203}},
      {Op::EndsWith, ".png", {203}},
      {Op::EndsWith, "done", {}},
      {Op::Equals, "plain.png", {203}},
      {Op::Equals, "plain", {}},
      {Op::DoesNotContain, "it's", {203, 204, 205}},
      {Op::DoesNotContain, " it's ", {202, 203, 204, 205}},
  };
  for (const auto& [op, text, want] : cases)
    EXPECT_EQ(found("/names", text_filter("filename", text, op)), want)
        << db::operation_name(op) << " '" << text << "'";
}

// A blank text filters nothing, whatever the field says.
TEST(TextFilter, BlankTextFiltersNothing) {
  // No file name equals a blank text, so getting the whole folder back shows that the filter was
  // skipped. The field is not checked either: "nonsense" passes here, though an unknown field with
  // real text is refused.
  for (const char* text : {"", "   ", "\t\n"})
    for (const char* field : {"any", "filename", "nonsense"})
      EXPECT_EQ(found("/names", text_filter(field, text, db::TextFilterOperation::Equals)), all_in("/names"))
          << field << " '" << text << "'";
}

TEST(AttributeFilter, AllConditionsTogether) {
  // The rating is a lower bound: 4 with "picked" finds 301 (4 stars) and 303 (5 stars), 3 leaves
  // out only 302 with its 2 stars, and 6 finds nothing. An attribute without a value sets no
  // condition.
  const std::tuple<std::optional<uint32_t>, std::optional<std::string>, std::optional<std::string>, std::set<int64_t>>
      cases[] = {
          {4u, "picked", "red", {301}},
          {4u, std::nullopt, "red", {301}},
          {4u, "picked", std::nullopt, {301, 303}},
          {std::nullopt, std::nullopt, "red", {301, 302}},
          {3u, std::nullopt, std::nullopt, {301, 303, 304}},
          {6u, std::nullopt, std::nullopt, {}},
      };
  for (const auto& [rating, flag, label, want] : cases) {
    db::Filters f;
    f.attribute_filter = {rating, flag, label};
    EXPECT_EQ(found("/attrs", f), want) << rating.value_or(0) << " " << flag.value_or("-") << " "
                                        << label.value_or("-");
  }
}

// Hostile text in every value the page may send is compared as text: it
// matches only what holds that very text, changes no row, and fails nothing.
TEST(FilterValues, HostileTextStaysData) {
  const std::string before = catalog_state();
  const std::string hostile[] = {"x'); delete from image; --", "' or '1'='1", "\" or 1=1 --", "%' or 1=1 --",
                                 "'; drop table image; --",    "\\",          "\x01\x7f"};
  for (const auto& text : hostile) {
    SCOPED_TRACE(text);
    for (auto op : {db::TextFilterOperation::Contains, db::TextFilterOperation::Equals,
                    db::TextFilterOperation::StartsWith, db::TextFilterOperation::EndsWith}) {
      const auto ids = found("/names", text_filter("any", text, op));
      // Only the first text occurs in a name, that of 204, where "contains" and "starts with" find
      // it. "Equals" and "ends with" do not, since ".jpg" follows it.
      EXPECT_TRUE(ids.empty() || ids == std::set<int64_t>{204}) << db::operation_name(op);
    }
    db::Filters attrs;
    attrs.attribute_filter.flag = text;
    // A flag outside the known ones is no error: it matches no row, and found() also checks that
    // the query succeeded.
    EXPECT_TRUE(found("/attrs", attrs).empty());
    // Clears the flag, so that the next search depends on the label alone.
    attrs.attribute_filter = {};
    attrs.attribute_filter.color_label = text;
    EXPECT_TRUE(found("/attrs", attrs).empty());
    db::Filters meta;
    meta.metadata_filters = {{"exif.camera_make", text}, {"image.flag", text}};
    EXPECT_TRUE(found("/marked", meta).empty());
    // The column and the filter name are both valid, so the call must succeed. The list is empty
    // because no image has the hostile text as its keyword.
    auto values = db::get_column_values("/marked", "exif.camera_make", {{"tag.tag_name", text}});
    ASSERT_TRUE(values.ok()) << values.error().display;
    EXPECT_TRUE(values->empty());
  }
  // The loop also accepts an empty result, so this pins down that the text does find the one file
  // whose name begins with it.
  EXPECT_EQ(found("/names", text_filter("filename", "x'); delete from image; --", db::TextFilterOperation::StartsWith)),
            std::set<int64_t>{204});
  EXPECT_EQ(catalog_state(), before);
}

void expect_refused(const utils::Result<std::vector<db::Image>>& r, const std::string& what) {
  ASSERT_FALSE(r.ok()) << what;
  const std::string& message = r.error().display;
  EXPECT_FALSE(message.empty()) << what;
  // None of the refused names in this file contains one of these pieces, so a message may quote
  // the name it refuses and still pass.
  for (const char* sql : {"select ", "SELECT ", " join ", " JOIN ", " where ", " WHERE ", "from library_file"})
    EXPECT_EQ(message.find(sql), std::string::npos) << what << ": " << message;
}

// Names that would become SQL text come from fixed lists; anything else
// fails the list with a clear error and changes nothing.
TEST(FilterNames, NamesOutsideTheListsAreRefused) {
  const std::string before = catalog_state();
  // Letter case counts for column names: "EXIF.CAMERA_MAKE" is refused although the same name in
  // small letters is accepted.
  for (const char* name : {"exif.camera_make = '' or 1=1 --", "exif.camera_make;drop table image", "EXIF.CAMERA_MAKE",
                           "exif.gps_data", "library_file.filetype", "iptc.location", "none", "i.rating", ""}) {
    db::Filters f;
    // The valid filter stands first to show that one bad name refuses the whole list instead of
    // being skipped.
    f.metadata_filters = {{"exif.flash", "1"}, {name, "v"}};
    expect_refused(db::get_images_in_path("/marked", f, "default", ""), name);
    EXPECT_FALSE(db::metadata_column(name, db::TableNames::Full)) << name;
    EXPECT_FALSE(db::get_column_values("/marked", "exif.camera_make", {{name, "v"}}).ok()) << name;
  }
  // The search text must not be blank: a blank one turns the filter off before its field is looked
  // at, and nothing would be refused.
  for (const char* field : {"any) or (1=1", "ANY", "Keywords", "lf.original_file_name", ""})
    expect_refused(db::get_images_in_path("/marked", text_filter(field, "sun", db::TextFilterOperation::Contains),
                                          "default", ""),
                   field);
  // Each pair has one bad half: a bad option comes with the valid "asc", a bad order with the
  // valid "rating". " asc" shows that the order is not trimmed, and "Default" that this option is
  // taken in small letters only, unlike "Rating".
  const std::pair<const char*, const char*> sorts[] = {
      {"Default", "asc"},
      {"rating; drop table image", "asc"},
      {"i.rating", "asc"},
      {"", "asc"},
      {"rating", "asc; drop table image"},
      {"rating", "ascending"},
      {"rating", " asc"},
      {"label_colour", "asc"},
  };
  for (auto [option, order] : sorts)
    expect_refused(db::get_images_in_path("/attrs", {}, option, order), std::string(option) + "|" + order);
  EXPECT_EQ(catalog_state(), before);
}

// Returns a vector so that the order of the result can be compared, which the set from found()
// would lose.
std::vector<int64_t> sorted_ids(const char* option, const char* order) {
  auto images = db::get_images_in_path("/attrs", {}, option, order);
  EXPECT_TRUE(images.ok()) << option << " " << order << ": " << (images.ok() ? "" : images.error().display);
  std::vector<int64_t> ids;
  if (images.ok())
    for (const auto& i : *images) ids.push_back(i.id);
  return ids;
}

// Options and orders in any letter case; ties in image order; "default"
// ignores the order, whatever it says.
TEST(SortOrder, OptionsAndOrders) {
  // By rating, 301 and 304 tie at 4 stars and stay in id order in both directions. Flags and
  // labels sort by their text: picked, rejected, unpicked going up, and red, none, blue going
  // down. An empty order sorts upwards, and all four extensions are equal, so that case shows
  // plain id order.
  const std::tuple<const char*, const char*, std::vector<int64_t>> cases[] = {
      {"rating", "DESC", {303, 301, 304, 302}},      {"Rating", "desc", {303, 301, 304, 302}},
      {"rating", "aSc", {302, 301, 304, 303}},       {"flag", "", {301, 303, 302, 304}},
      {"name", "desc", {304, 303, 302, 301}},        {"extension", "asc", {301, 302, 303, 304}},
      {"label_color", "desc", {301, 302, 304, 303}}, {"default", "sideways; drop table image", {301, 302, 303, 304}},
  };
  for (const auto& [option, order, want] : cases) EXPECT_EQ(sorted_ids(option, order), want) << option << " " << order;
}

}  // namespace
