// The catalog commands: replies, failure texts and what they leave in the
// catalog.
#include <gtest/gtest.h>

#include "db/catalog.hpp"
#include "db/records.hpp"
#include "db_test_env.hpp"
#include "main/commands.hpp"

namespace {

using commands::Reply;

// The tests change the catalog through the commands and then read the tables through the pool, so
// they check what was stored and not just the replies.
class Catalog : public ::testing::Test {
 protected:
  void SetUp() override { db_test::clear_catalog(); }
  db::Pool pool = db::get_write_pool();
  // For queries that surely return a row: fetch_one reports an empty result as an error, and
  // value() is taken here without a check.
  db::Row one(const std::string& sql) { return pool.fetch_one(db::Query(sql)).value(); }
  // Sorted by name, so the order in which keywords were added does not matter to the comparisons.
  std::vector<std::string> tags_of(int64_t id) {
    std::vector<std::string> out;
    // The rows are put into a vector of their own for the loop. Before C++23, the temporary result
    // that value() refers to is destroyed before the loop body runs.
    for (auto& r : std::vector<db::Row>(
             pool.fetch_all(db::Query("SELECT tag_name FROM tag WHERE image_id=? ORDER BY tag_name").bind(id)).value()))
      out.push_back(r.text("tag_name").value());
    return out;
  }
};

// The row is made of literals in an in-memory database, so values that the catalog's tables might
// refuse can be fed to the mapping.
TEST(Records, ImageRowMappingAndJsonOrder) {
  db::ConnectOptions o;
  o.path = ":memory:";
  auto c = db::Connection::open(o).value();
  const char* base =
      "SELECT 9 AS id, 5 AS library_file_id, 'a.jpg' AS original_file_name, 'jpg' AS extension, NULL AS file_created_time,"
      " '/p/a.jpg' AS image_path, '/p' AS parent_path, %s AS rating, 'picked' AS flag, 'red' AS color_label,"
      " NULL AS capture_time, 10 AS file_width, 20 AS file_height, %s AS tags";
  // Both arguments are pieces of SQL, not values: the rating goes in first and the tags second, so
  // text needs its own single quotes.
  auto run = [&](const std::string& rating, const std::string& tags) {
    char sql[1024];
    std::snprintf(sql, sizeof sql, base, rating.c_str(), tags.c_str());
    return db::image_from_row(c.fetch_one(db::Query(sql)).value());
  };
  // A NULL rating reads as 0, a NULL text as an empty string, and a null inside the tags list is
  // skipped.
  auto im = run("NULL", "'[\"a\",null,\"b\"]'");
  ASSERT_TRUE(im.ok()) << im.error().display;
  EXPECT_EQ(im->rating, 0u);
  EXPECT_EQ(im->capture_time, "");
  EXPECT_EQ(im->tags, (std::vector<std::string>{"a", "b"}));
  // Comparing the dumped text fixes the order of the keys as well as their values.
  EXPECT_EQ(db::to_json(*im).dump(),
            R"({"id":9,"library_file_id":5,"original_file_name":"a.jpg","extension":"jpg","file_created_time":"",)"
            R"("image_path":"/p/a.jpg","parent_path":"/p","rating":0,"flag":"picked","color_label":"red",)"
            R"("capture_time":"","file_width":10,"file_height":20,"tags":["a","b"]})");
  // A list holding just a null means no keywords, not one empty keyword.
  EXPECT_TRUE(run("3", "'[null]'").value().tags.empty());
  // The ratings are below zero, not a number, and 4294967296, which is 2^32 and one more than 32
  // unsigned bits can hold. The tags are not JSON, and a list whose element is no string.
  for (auto [rating, tags] : std::vector<std::pair<std::string, std::string>>{
           {"-1", "'[]'"}, {"'abc'", "'[]'"}, {"4294967296", "'[]'"}, {"1", "'not json'"}, {"1", "'[1]'"}})
    EXPECT_FALSE(run(rating, tags).ok()) << rating << " " << tags;

  // A third table's id after the image's wins.
  auto later =
      c
          .fetch_one(db::Query(
              "SELECT 1 AS id, 2 AS library_file_id, '' AS original_file_name, '' AS extension, '' AS file_created_time,"
              " '' AS image_path, '' AS parent_path, 0 AS rating, '' AS flag, '' AS color_label, '' AS capture_time,"
              " 0 AS file_width, 0 AS file_height, '[]' AS tags, 77 AS id"))
          .value();
  // The row has two columns named id, with 1 and 77, and the mapping must take the last one.
  EXPECT_EQ(db::image_from_row(later).value().id, 77);
}

// Rows read in place give what rows read by copy give: the same records,
// the same errors, whichever way the tags text is written.
TEST(Records, ImageRowsReadInPlaceMatchCopiedRows) {
  db::ConnectOptions o;
  o.path = ":memory:";
  auto c = db::Connection::open(o).value();
  const char* base =
      "SELECT 9 AS id, 5 AS library_file_id, 'a.jpg' AS original_file_name, 'jpg' AS extension, NULL AS file_created_time,"
      " '/p/a.jpg' AS image_path, '/p' AS parent_path, %s AS rating, 'picked' AS flag, 'red' AS color_label,"
      " 'a long capture time text' AS capture_time, 10 AS file_width, 20 AS file_height, %s AS tags";
  // No expected result is listed, since the copying reader serves as the reference. The texts vary
  // what a hand-written parser could get wrong: escapes, non-ASCII letters, spaces, stray commas,
  // a cut-off literal, a missing bracket, and a list that SQLite writes itself.
  const std::vector<std::pair<std::string, std::string>> cases = {{"1", "'[]'"},
                                                                  {"1", "'[null]'"},
                                                                  {"1", "'[\"a\",null,\"b\"]'"},
                                                                  {"1", "'[\"\"]'"},
                                                                  {"1", "'[\"a\\\"b\"]'"},
                                                                  {"1", "'[\"caf\u00e9\"]'"},
                                                                  {"1", "'[\"\u00e9t\u00e9\"]'"},
                                                                  {"1", "' [ \"a\" , null ] '"},
                                                                  {"1", "'[\"a\",]'"},
                                                                  {"1", "'[,]'"},
                                                                  {"1", "'[nul]'"},
                                                                  {"1", "'[\"a\"'"},
                                                                  {"1", "'[1]'"},
                                                                  {"1", "NULL"},
                                                                  {"1", "json_array('x', 'y\"z', 'tab\tin')"},
                                                                  {"'abc'", "'[]'"},
                                                                  {"4294967296", "'[]'"},
                                                                  {"NULL", "'[]'"},
                                                                  {"2.5", "'[]'"}};
  for (const auto& [rating, tags] : cases) {
    SCOPED_TRACE(rating + " " + tags);
    char sql[1024];
    std::snprintf(sql, sizeof sql, base, rating.c_str(), tags.c_str());
    auto copied = db::image_from_row(c.fetch_one(db::Query(sql)).value());
    db::ImageRowReader reader;
    db::Image in_place;
    // The record starts with a keyword in it, so a reader that appends instead of replacing fails,
    // for example on '[]', where the list must end up empty.
    in_place.tags = {"left over"};
    // Stays empty if the callback is not run, which keeps "no row arrived" apart from "the row was
    // refused".
    std::optional<db::Status> read;
    ASSERT_TRUE(c.for_each(db::Query(sql), [&](const db::RowView& row) {
                   read = reader.read(row, in_place);
                   return true;
                 }).ok());
    ASSERT_TRUE(read.has_value());
    ASSERT_EQ(read->ok(), copied.ok());
    if (!copied.ok()) {
      // Both texts of the error must match, so a caller can change from one reader to the other
      // without its messages changing.
      EXPECT_EQ(read->error().display, copied.error().display);
      EXPECT_EQ(read->error().debug, copied.error().debug);
      // A refused row has no record to compare, and copied must not be dereferenced then.
      continue;
    }
    EXPECT_EQ(db::to_json(in_place), db::to_json(*copied));
  }
  // A column that is not there fails as it does by name.
  db::ImageRowReader reader;
  db::Image im;
  std::optional<db::Status> read;
  ASSERT_TRUE(c.for_each(db::Query("SELECT 1 AS id"), [&](const db::RowView& row) {
                 read = reader.read(row, im);
                 return true;
               }).ok());
  ASSERT_TRUE(read.has_value() && !read->ok());
  // The query does supply id, so the first column found missing is library_file_id, and its name
  // has to be in the message.
  EXPECT_EQ(read->error().display, "no column found for name: library_file_id");
}

TEST_F(Catalog, GetMetadataAnswersBothRecordsWithEveryKey) {
  int64_t id = db_test::add_image("/photos/a.jpg");
  // date_day is filled in on purpose: the column exists and has a value, yet the reply must not
  // contain it.
  ASSERT_TRUE(
      pool.execute(
              db::Query("INSERT INTO exif (image_id, camera_make, artist, date_day) VALUES (?, 'Nikon', 'Me', '01')")
                  .bind(id))
          .ok());
  Reply r = commands::get_metadata(id);
  ASSERT_TRUE(r.ok()) << r.message();
  Json v = r.value();
  ASSERT_EQ(v.size(), 2u);
  // All 31 keys are there although just two of them have been given a value; the others are null,
  // as camera_model shows below.
  ASSERT_EQ(v[0].size(), 31u);
  // The first key is checked because the order of the keys is part of the reply.
  EXPECT_EQ(v[0].begin().key(), "camera_make");
  EXPECT_EQ(v[0]["camera_make"], "Nikon");
  EXPECT_EQ(v[0]["artist"], "Me");
  EXPECT_TRUE(v[0]["camera_model"].is_null());
  EXPECT_FALSE(v[0].contains("date_day"));
  // No iptc row: 23 nulls, no failure.
  ASSERT_EQ(v[1].size(), 23u);
  for (auto& [k, val] : v[1].items()) EXPECT_TRUE(val.is_null()) << k;
  EXPECT_EQ(v[1].begin().key(), "title");

  ASSERT_TRUE(
      pool.execute(db::Query("INSERT INTO iptc (image_id, caption, job_title) VALUES (?, 'Dawn', 'x')").bind(id)).ok());
  v = commands::get_metadata(id).value();
  EXPECT_EQ(v[1]["caption"], "Dawn");
  // job_title is stored like caption but is not among the answered keys.
  EXPECT_FALSE(v[1].contains("job_title"));

  // No exif row (with or without iptc) and no image at all: rejected.
  for (int64_t missing : {db_test::add_image("/photos/b.jpg"), int64_t{999999}}) {
    Reply bad = commands::get_metadata(missing);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.message(),
              "Error getting metadata no rows returned by a query that expected to return at least one row");
  }
}

TEST_F(Catalog, UpdateTagsIsOneTransaction) {
  int64_t a = db_test::add_image("/photos/a.jpg"), b = db_test::add_image("/photos/b.jpg");
  // The fields are the image id, the new tags, the tags to add, the tags to remove and the
  // automatic mark. The new tags stay empty here, and x and y are still stored from the tags to
  // add.
  ASSERT_TRUE(commands::update_tags({{a, {}, {"x"}, {}, false}, {b, {}, {"y"}, {}, true}}).ok());
  EXPECT_EQ(one("SELECT auto_generated FROM tag WHERE tag_name='y'").i64_at(0).value(), 1);
  EXPECT_EQ(one("SELECT auto_generated FROM tag WHERE tag_name='x'").i64_at(0).value(), 0);
  // The second change adds a keyword to an image that does not exist:
  // nothing of the call stays.
  Reply r = commands::update_tags({{a, {}, {"z"}, {"x"}, false}, {999999, {}, {"y"}, {}, false}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message().rfind("Error removing image keywords ", 0), 0u) << r.message();
  // The cause from SQLite is passed on: a tag row must point to an existing image.
  EXPECT_NE(r.message().find("FOREIGN KEY"), std::string::npos) << r.message();
  EXPECT_EQ(tags_of(a), (std::vector<std::string>{"x"}));
  EXPECT_EQ(tags_of(b), (std::vector<std::string>{"y"}));
  // A keyword the image has already is no error and changes nothing, not
  // even its mark; the rest of the call is done.
  ASSERT_TRUE(commands::update_tags({{a, {}, {"z"}, {}, false}, {b, {}, {"y", "w"}, {}, false}}).ok());
  EXPECT_EQ(tags_of(a), (std::vector<std::string>{"x", "z"}));
  EXPECT_EQ(tags_of(b), (std::vector<std::string>{"w", "y"}));
  // y was stored with the automatic mark, and adding it again without the mark leaves it at 1.
  EXPECT_EQ(one("SELECT auto_generated FROM tag WHERE tag_name='y'").i64_at(0).value(), 1);
  // The write connection is usable afterwards; empty list and removing an
  // absent keyword are no errors.
  EXPECT_TRUE(commands::update_tags({}).ok());
  EXPECT_TRUE(commands::update_tags({{a, {}, {}, {"never"}, false}}).ok());
}

TEST_F(Catalog, TagChangeReader) {
  // Unknown fields such as "extra" are ignored.
  auto ok = db::read_tag_change(Json::parse(
      R"({"imageId":3,"newTags":["a"],"tagsToAdd":["a"],"tagsToRemove":[],"autoGenerated":true,"extra":1})"));
  ASSERT_TRUE(ok.ok()) << ok.error().display;
  EXPECT_EQ(ok->image_id, 3);
  EXPECT_TRUE(ok->auto_generated);
  // A plain array is accepted as well, with the values in the order of the fields: id, new tags,
  // to add, to remove, mark.
  EXPECT_TRUE(db::read_tag_change(Json::parse(R"([3,[],["a"],[],false])")).ok());
  auto missing = db::read_tag_change(
      Json::parse(R"({"imageId":3,"tagsToAdd":[],"tagsToRemove":[],"autoGenerated":false})"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display, "missing field `newTags`");
  // An id that is not whole, an id of 2^63, which is one past the largest signed 64-bit number,
  // and an array with four values instead of five.
  for (const char* bad :
       {R"({"imageId":1.5,"newTags":[],"tagsToAdd":[],"tagsToRemove":[],"autoGenerated":false})",
        R"({"imageId":9223372036854775808,"newTags":[],"tagsToAdd":[],"tagsToRemove":[],"autoGenerated":false})",
        R"([3,[],[],[]])"})
    EXPECT_FALSE(db::read_tag_change(Json::parse(bad)).ok()) << bad;
}

TEST_F(Catalog, GetTagsListsEachKeywordOnce) {
  // An empty catalog answers with an empty list, not with null.
  EXPECT_EQ(commands::get_tags().value(), Json::array());
  std::vector<db::TagChange> changes;
  for (auto p : {"/photos/a.jpg", "/photos/b.jpg", "/photos/c.jpg"})
    changes.push_back({db_test::add_image(p), {}, {"sea"}, {}, false});
  // sea is on three images and sky on one, so four tag rows must give two keywords.
  changes[0].tags_to_add.push_back("sky");
  ASSERT_TRUE(commands::update_tags(changes).ok());
  Json tags = commands::get_tags().value();
  std::vector<std::string> got = tags.get<std::vector<std::string>>();
  // Sorted here, so the test does not depend on the order of the reply.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"sea", "sky"}));
}

TEST_F(Catalog, AttributeSettersAndRatingValidation) {
  int64_t a = db_test::add_image("/photos/a.jpg"), b = db_test::add_image("/photos/b.jpg"),
          c = db_test::add_image("/photos/c.jpg");
  commands::Ids ids = {uint32_t(a), uint32_t(b), uint32_t(c)};
  ASSERT_TRUE(commands::update_image_attribute(ids, "rating", "4").ok());
  // The value arrives as the text "4". SQLite can store text in a number column, so typeof makes
  // sure that it became an integer.
  EXPECT_EQ(one("SELECT count(*) FROM image WHERE rating = 4 AND typeof(rating) = 'integer'").i64_at(0).value(), 3);
  // The attribute name is matched without regard to case.
  ASSERT_TRUE(commands::update_image_attribute({uint32_t(a)}, "Color_Label", "red").ok());
  // An id without an image is passed over and the other images in the list are still changed; an
  // empty list is no error either.
  ASSERT_TRUE(commands::update_image_attribute({uint32_t(b), 424242}, "flag", "picked").ok());
  ASSERT_TRUE(commands::update_image_attribute({}, "flag", "rejected").ok());
  EXPECT_EQ(one("SELECT color_label FROM image WHERE id=" + std::to_string(a)).text_at(0).value(), "red");
  EXPECT_EQ(one("SELECT flag FROM image WHERE id=" + std::to_string(b)).text_at(0).value(), "picked");

  // The name must be one of the known attributes, so an unknown one fails before it can be taken
  // for a column.
  Reply unknown = commands::update_image_attribute(ids, "orientation", "1");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.message(), "Error changing image attribute invalid image attribute \"orientation\"");
  // Ratings that would break later listings are refused and change nothing.
  for (const char* bad : {"-1", "abc", "", " ", " 3", "2.5", "4294967296", "99999999999"}) {
    Reply r = commands::update_image_attribute(ids, "rating", bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.message().rfind("Error changing image rating invalid rating ", 0), 0u) << r.message();
  }
  // All three images still have the 4 from above, so no refused value reached any of them.
  EXPECT_EQ(one("SELECT count(*) FROM image WHERE rating = 4").i64_at(0).value(), 3);
  // 4294967295 is 2^32 - 1, the largest rating that is accepted.
  EXPECT_TRUE(commands::update_image_attribute({uint32_t(a)}, "rating", "4294967295").ok());
  // The metadata editor, unlike the setters, clears a rating with a blank field.
  ASSERT_TRUE(commands::update_metadata(uint32_t(b), {{"rating", " \t"}}).ok());
  // The blank field becomes the integer 0. The typeof condition is part of the query, so an empty
  // text in the column would give no row at all.
  EXPECT_EQ(one("SELECT rating FROM image WHERE id=" + std::to_string(b) + " AND typeof(rating) = 'integer'")
                .i64_at(0)
                .value(),
            0);
  ASSERT_TRUE(commands::update_metadata(uint32_t(b), {{"rating", "+4"}}).ok());
  EXPECT_FALSE(commands::update_metadata(uint32_t(b), {{"rating", "four"}}).ok());
  // "+4" was read as 4, and the refused "four" after it left that value in place.
  EXPECT_EQ(one("SELECT rating FROM image WHERE id=" + std::to_string(b)).i64_at(0).value(), 4);

  ASSERT_TRUE(commands::update_image_flag(uint32_t(c), "rejected").ok());
  ASSERT_TRUE(commands::update_color_label(uint32_t(c), "blue").ok());
  ASSERT_TRUE(commands::update_image_rating(uint32_t(c), 2).ok());
  auto row = one("SELECT flag, color_label, rating FROM image WHERE id=" + std::to_string(c));
  EXPECT_EQ(row.text("flag").value(), "rejected");
  EXPECT_EQ(row.text("color_label").value(), "blue");
  EXPECT_EQ(row.i64("rating").value(), 2);
  // Changing an image that does not exist affects no row, which counts as success.
  EXPECT_TRUE(commands::update_image_flag(987654, "picked").ok());
}

TEST_F(Catalog, MetadataPresets) {
  EXPECT_EQ(commands::get_metadata_presets().value(), Json::array());
  // The fields text contains quotes, escapes and non-ASCII letters because it must come back
  // exactly as stored.
  std::string fields = R"([["caption","Ünïcode \"q\""],["city",""]])";
  // Without an id the call creates a preset; with an id it changes the one that has it.
  ASSERT_TRUE(commands::update_metadata_preset(std::nullopt, "Trip", fields).ok());
  Reply dup = commands::update_metadata_preset(std::nullopt, "Trip", "[]");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.message().rfind("Error updating metadata preset ", 0), 0u);
  EXPECT_NE(dup.message().find("UNIQUE constraint failed: metadata_preset.name"), std::string::npos);
  Json list = commands::get_metadata_presets().value();
  ASSERT_EQ(list.size(), 1u);
  // The fields come back as one string, not as parsed JSON, and the dump also fixes the order of
  // the keys.
  EXPECT_EQ(list[0].dump(), Json({{"id", list[0]["id"]}, {"name", "Trip"}, {"fields", fields}}).dump());
  int64_t id = list[0]["id"];

  ASSERT_TRUE(commands::update_metadata_preset(std::nullopt, "Other", "").ok());
  // Names are unique on renaming too: "Other" is taken by the second preset, so the first keeps
  // its name.
  Reply rename_dup = commands::update_metadata_preset(id, "Other", "x");
  EXPECT_FALSE(rename_dup.ok());
  ASSERT_TRUE(commands::update_metadata_preset(id, "Holiday", "[]").ok());
  // An id that does not exist changes no row and is no error. It does not create a preset either,
  // so the list below has two entries and no "Ghost".
  ASSERT_TRUE(commands::update_metadata_preset(id + 1000, "Ghost", "[]").ok());
  list = commands::get_metadata_presets().value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], "Holiday");
  EXPECT_EQ(list[0]["fields"], "[]");

  ASSERT_TRUE(commands::delete_metadata_preset(id).ok());
  // Deleting a preset that is already gone succeeds, so the call can be repeated.
  ASSERT_TRUE(commands::delete_metadata_preset(id).ok());
  EXPECT_EQ(commands::get_metadata_presets().value().size(), 1u);
}

// A single call may mix fields of several tables. Each field name decides which table is written,
// and the rows are read back from the tables themselves.
TEST_F(Catalog, UpdateMetadataRoutesFieldsByTable) {
  int64_t id = db_test::add_image("/photos/a.jpg");
  uint32_t uid = uint32_t(id);
  // The image has no iptc row to begin with, so this edit has to create it. The next call must
  // update that same row, which is why the count below is 1.
  ASSERT_TRUE(commands::update_metadata(uid, {{"caption", "Harbour at dawn"}}).ok());
  ASSERT_TRUE(commands::update_metadata(uid, {{"caption", "Harbour at noon"},
                                              {"byline_title", "Editor"},
                                              {"rights_usage_terms", "CC"},
                                              {"country", "x"},
                                              {"tag", "y"}})
                  .ok());
  auto iptc = one("SELECT * FROM iptc WHERE image_id=" + std::to_string(id));
  EXPECT_EQ(iptc.text("caption").value(), "Harbour at noon");
  EXPECT_EQ(iptc.text("byline_title").value(), "Editor");
  EXPECT_EQ(iptc.text("rights_usage_terms").value(), "CC");
  EXPECT_EQ(one("SELECT count(*) FROM iptc").i64_at(0).value(), 1);

  // Four tables in one call: title goes to iptc, camera_make and lens_model to exif, rating to
  // image and original_file_name to library_file.
  ASSERT_TRUE(commands::update_metadata(uid, {{"title", "A"},
                                              {"camera_make", "B"},
                                              {"rating", "3"},
                                              {"original_file_name", "IMG_1.JPG"},
                                              {"lens_model", ""}})
                  .ok());
  EXPECT_EQ(one("SELECT rating FROM image WHERE id=" + std::to_string(id)).i64_at(0).value(), 3);
  // No condition is needed, since SetUp emptied the catalog and one image was added.
  EXPECT_EQ(one("SELECT original_file_name, image_path FROM library_file").text("original_file_name").value(),
            "IMG_1.JPG");
  auto exif = one("SELECT * FROM exif WHERE image_id=" + std::to_string(id));
  EXPECT_EQ(exif.text("camera_make").value(), "B");
  // An empty text is stored as an empty text and not as NULL; opt_text can tell the two apart.
  EXPECT_EQ(exif.opt_text("lens_model").value(), std::optional<std::string>(""));
  EXPECT_EQ(one("SELECT title FROM iptc").text_at(0).value(), "A");

  // A rating that is empty or all blanks means 0, and a leading plus sign is allowed.
  for (auto [value, stored] : std::vector<std::pair<std::string, int64_t>>{{"", 0}, {"  \t", 0}, {"+4", 4}, {"5", 5}}) {
    ASSERT_TRUE(commands::update_metadata(uid, {{"rating", value}}).ok()) << value;
    EXPECT_EQ(one("SELECT rating FROM image WHERE id=" + std::to_string(id)).i64_at(0).value(), stored) << value;
  }
  // Blanks alone clear the rating, but a blank in front of a number is refused.
  for (const char* bad : {"-1", " 3", "x", "4294967296"}) {
    Reply r = commands::update_metadata(uid, {{"rating", bad}, {"camera_make", "C"}});
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.message().rfind("Error updating column value invalid rating ", 0), 0u) << r.message();
  }
  // Each refused call also carried camera_make "C". The stored "B" shows that a bad rating keeps
  // the other fields of the same call from being saved.
  EXPECT_EQ(one("SELECT camera_make FROM exif").text_at(0).value(), "B");
  // A call without any fields succeeds and has nothing to do.
  EXPECT_TRUE(commands::update_metadata(uid, {}).ok());

  // An image that does not exist: image-only edits succeed, upserts fail.
  EXPECT_TRUE(commands::update_metadata(999999, {{"flag", "picked"}}).ok());
  // camera_make belongs to exif, where a missing row is inserted, and that row would point to an
  // image that does not exist. The flag above merely updates the image table, where no row
  // matches.
  Reply fk = commands::update_metadata(999999, {{"camera_make", "B"}});
  ASSERT_FALSE(fk.ok());
  EXPECT_EQ(fk.message().rfind("Error updating column value ", 0), 0u);
  EXPECT_NE(fk.message().find("FOREIGN KEY constraint failed"), std::string::npos);
}

}  // namespace
