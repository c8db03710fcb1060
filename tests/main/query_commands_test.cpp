// The query commands through the dispatcher: replies, failure texts and
// the readers' refusals inside the argument framing.
#include <gtest/gtest.h>

#include "support/core_test_support.hpp"
#include "support/catalog_fixture.hpp"
#include "db/queries.hpp"

namespace {

// Sends command names and JSON arguments through `call` and checks the answer in layers: first
// that there is one, then its `ok` flag, then the JSON it holds. Successful answers are compared
// with literal rows or with the result of the same query made directly through `db`, while
// failures are read as JSON strings. None of the tests adds rows, so expected ids and counts
// depend on the catalog being filled beforehand.
Json parse(const char* text) { return Json::parse(text); }

// ---- Through the dispatcher ----

TEST(QueryCommands, CatalogDirImages) {
  auto answer = call("get_catalog_dir_images",
                     parse(R"({"dirPath": "/photos/2023/a", "sortOption": "rating", "sortOrder": "desc",
                               "filters": {"attributeFilter": {}, "metadataFilters": []}})"));
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->ok) << answer->payload;
  Json reply = answer->value();
  ASSERT_EQ(reply.size(), 2u);
  // Keys are gathered in iteration order and compared as a vector, so a reordered field fails here
  // just as a missing, renamed or additional one does.
  std::vector<std::string> keys;
  for (auto it = reply[0].begin(); it != reply[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "library_file_id", "original_file_name", "extension",
                                            "file_created_time", "image_path", "parent_path", "rating", "flag",
                                            "color_label", "capture_time", "file_width", "file_height", "tags"}));
  EXPECT_EQ(reply[0]["id"], 14);
  EXPECT_EQ(reply[0]["tags"], parse(R"(["moon"])"));
  EXPECT_EQ(reply[1]["id"], 13);
  // An empty creation time is expected as an empty string, not as null or an absent key.
  EXPECT_EQ(reply[1]["file_created_time"], "");

  // The reply carries exactly the records' own JSON form.
  auto images = db::get_images_in_path("/photos",
                                       *db::read_filters(parse(R"({"attributeFilter": {}, "metadataFilters": []})")),
                                       "name", "asc");
  ASSERT_TRUE(images.ok());
  // Path, sorting and filters must stay the same as in the direct query above, since the arrays
  // are compared position by position.
  auto whole = call("get_catalog_dir_images", parse(R"({"dirPath": "/photos", "sortOption": "name", "sortOrder": "asc",
                              "filters": {"attributeFilter": {}, "metadataFilters": []}})"));
  ASSERT_TRUE(whole && whole->ok);
  // Starting from an explicit array matters if there are no images: a default Json would stay null
  // and dump as `null` instead of `[]`.
  Json expected = Json::array();
  for (const auto& image : *images) expected.push_back(db::to_json(image));
  EXPECT_EQ(whole->value(), expected);
  // Written out row by row, the text is still exactly the value's own.
  EXPECT_EQ(whole->payload, expected.dump());

  // `size` is a well-formed string, so the arguments are read and the refusal carries the
  // command's own error prefix, not the `invalid args` framing.
  auto refused = call("get_catalog_dir_images",
                      parse(R"({"dirPath": "/photos", "sortOption": "size", "sortOrder": "desc",
                                "filters": {"attributeFilter": {}, "metadataFilters": []}})"));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok);
  // `rfind` with position 0 can match at the start only, which makes this a prefix test; the
  // detail after the prefix is left open.
  EXPECT_EQ(refused->value().get<std::string>().rfind("Error getting images from catalog ", 0), 0u);
}

TEST(QueryCommands, ReaderErrorsInTheArgumentFraming) {
  // Each row holds a command, its arguments and the complete refusal. The framing names the
  // top-level argument even when the fault lies deeper: `rating` of -1 inside `attributeFilter` is
  // reported under `filters`. A struct may also arrive as an array, where the element count is
  // checked: `[{}, null, []]` has 3 of the 4 needed.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"get_catalog_dir_images",
       R"({"dirPath": "/photos", "sortOption": "default", "sortOrder": "", "filters": {"metadataFilters": []}})",
       "invalid args `filters` for command `get_catalog_dir_images`: missing field `attributeFilter`"},
      {"get_catalog_dir_images",
       R"({"dirPath": "/photos", "sortOption": "default", "sortOrder": "", "filters": [{}, null, []]})",
       "invalid args `filters` for command `get_catalog_dir_images`: invalid length 3, expected struct Filters "
       "with 4 elements"},
      {"get_catalog_dir_images",
       R"({"dirPath": "/photos", "sortOption": "default", "sortOrder": "",
           "filters": {"attributeFilter": {"rating": -1}, "metadataFilters": []}})",
       "invalid args `filters` for command `get_catalog_dir_images`: invalid value: integer `-1`, expected u32"},
      {"get_catalog_dir_images", R"({"dirPath": "/photos", "sortOption": "default", "sortOrder": ""})",
       "invalid args `filters` for command `get_catalog_dir_images`: command get_catalog_dir_images missing "
       "required key filters"},
      {"get_column_values", R"({"path": "/photos", "column": "exif.flash", "metadataFilters": [["exif.flash"]]})",
       "invalid args `metadataFilters` for command `get_column_values`: invalid length 1, expected struct "
       "MetadataFilter with 2 elements"},
      {"get_column_values",
       R"({"path": "/photos", "column": "exif.flash", "metadataFilters": [{"fieldName": "exif.flash", "fieldValue": null}]})",
       "invalid args `metadataFilters` for command `get_column_values`: invalid type: null, expected a string"},
      {"get_dir_images",
       R"({"dirPath": "/photos", "sortOption": "default", "sortOrder": "",
           "filters": {"attributeFilter": {}, "metadataFilters": [], "textFilter": ["any", "x", "Contains"]},
           "includeSubfolders": false})",
       "invalid args `filters` for command `get_dir_images`: unknown variant `Contains`, expected one of "
       "`contains`, `doesNotContain`, `startsWith`, `endsWith`, `equals`"},
  };
  for (auto [command, args, rejection] : cases) {
    auto answer = call(command, parse(args));
    ASSERT_TRUE(answer) << command;
    EXPECT_FALSE(answer->ok);
    // The whole text is compared, so any change of wording in a reader's message must be made in
    // the table too.
    EXPECT_EQ(answer->value(), Json(rejection)) << args;
  }
}

TEST(QueryCommands, ColumnValuesAndFolders) {
  auto values = call("get_column_values",
                     parse(R"({"path": "/photos/2023", "column": "image.rating", "metadataFilters": []})"));
  // The message is also built when there is no answer at all, hence the check before `payload` is
  // reached.
  ASSERT_TRUE(values && values->ok) << (values ? values->payload : "");
  EXPECT_EQ(values->value().size(), 4u);
  EXPECT_EQ(values->value()[0].begin().key(), "value");

  auto none = call("get_column_values", parse(R"({"path": "/photos", "column": "none", "metadataFilters": []})"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->ok);
  std::string text = none->value().get<std::string>();
  // The prefix is expected twice in a row; dropping either one changes the reply and fails this
  // check.
  EXPECT_EQ(text.rfind("Error getting column values Error getting column values ", 0), 0u) << text;

  auto folders = call("get_catalog_folders_in_path", parse(R"({"path": "/photos/2023"})"));
  ASSERT_TRUE(folders && folders->ok);
  // Comparing the whole array fixes the order as well: `B` comes before `a`, as in byte order
  // (0x42 before 0x61), not alphabetically regardless of case. A folder with a count of 0 is still
  // listed.
  EXPECT_EQ(folders->value(), parse(R"([
    {"original_file_name": "B", "path": "/photos/2023/B", "is_directory": true, "item_count": 0},
    {"original_file_name": "a", "path": "/photos/2023/a", "is_directory": true, "item_count": 2}])"));
}

}  // namespace
