// The catalog reads over a small real catalog: filters, sorting, the folder
// tree and column values.
#include <gtest/gtest.h>

#include <algorithm>

#include "db/queries.hpp"
#include "support/catalog_fixture.hpp"

namespace {

Json parse(const char* text) { return Json::parse(text); }

// Returns a value, so it cannot use a fatal assertion. A text that the reader refuses is recorded
// as a failure and the test goes on with an empty set of filters.
db::Filters filters_from(const char* json) {
  auto f = db::read_filters(parse(json));
  EXPECT_TRUE(f.ok()) << json << ": " << (f.ok() ? "" : f.error().display);
  return f.ok() ? *f : db::Filters{};
}

// Keeps the order of the reply, so comparing the result with a list checks the sorting as well as
// the selection.
std::vector<int64_t> ids_of(const std::vector<db::Image>& images) {
  std::vector<int64_t> ids;
  for (const auto& i : images) ids.push_back(i.id);
  return ids;
}

// The shortest set that the reader accepts, since both of these keys are required even when they
// are empty.
constexpr const char* kNoFilters = R"({"attributeFilter": {}, "metadataFilters": []})";

// One call of get_images_in_path with its expected reply. The sort option and direction are passed
// on exactly as written, including misspelled ones.
struct ImageCase {
  const char* path;
  const char* sort_option;
  const char* sort_order;
  const char* filters;
  std::vector<int64_t> ids;  // in reply order
};

// Paths are compared exactly: a trailing slash or another case finds nothing, and an unknown
// folder gives an empty reply and no error.
TEST(ImagesInPath, FiltersAndSorting) {
  // Ties in the sorted cases are settled by id. With label_color ascending, images 12 and 14 both
  // have "none" and so appear in that order between 13 and 11; with flag ascending, 11 and 14 are
  // both "picked" and lead the list. The ratings are 3, 5, 0 and 1 for images 11 to 14, so DESC
  // gives 12, 11, 14, 13 and a minimum of 3 leaves 11 and 12. The keyword search for "SUN" also
  // finds "Sunflower" on image 13, and its negation keeps image 12, which has no keywords at all.
  const ImageCase cases[] = {
      // The folder and all its descendants, in the catalog's order.
      {"/photos/2023", "default", "", kNoFilters, {11, 12, 13, 14}},
      {"/photos/2023", "default", "bogus", kNoFilters, {11, 12, 13, 14}},
      {"/photos/2023/a", "default", "", kNoFilters, {13, 14}},
      {"/photos", "default", "", kNoFilters, {11, 12, 13, 14, 15, 16, 17}},
      {"/photos/2023/", "default", "", kNoFilters, {}},
      {"/PHOTOS/2023", "default", "", kNoFilters, {}},
      {"/nowhere", "rating", "asc", kNoFilters, {}},
      // Sorting.
      {"/photos/2023", "rating", "DESC", kNoFilters, {12, 11, 14, 13}},
      {"/photos/2023", "RATING", "asc", kNoFilters, {13, 14, 11, 12}},
      {"/photos/2023", "name", "asc", kNoFilters, {14, 12, 11, 13}},  // by file name, not folder name
      {"/photos/2023", "name", "desc", kNoFilters, {13, 11, 12, 14}},
      {"/photos/2023", "label_color", "asc", kNoFilters, {13, 12, 14, 11}},
      {"/photos/2023", "extension", "", kNoFilters, {13, 11, 14, 12}},
      {"/photos/2023", "capture_time", "desc", kNoFilters, {13, 11, 12, 14}},
      {"/photos/2023", "flag", "asc", kNoFilters, {11, 14, 12, 13}},
      // Attributes.
      {"/photos/2023", "default", "", R"({"attributeFilter": {"rating": 3}, "metadataFilters": []})", {11, 12}},
      {"/photos/2023", "default", "", R"({"attributeFilter": {"rating": 0}, "metadataFilters": []})", {11, 12, 13, 14}},
      {"/photos/2023", "default", "", R"({"attributeFilter": {"flag": "unpicked"}, "metadataFilters": []})", {13}},
      {"/photos/2023",
       "rating",
       "desc",
       R"({"attributeFilter": [null, "picked", "none"], "metadataFilters": []})",
       {14}},
      {"/photos/2023",
       "default",
       "",
       R"({"attributeFilter": {"flag": "picked' or '1'='1"}, "metadataFilters": []})",
       {}},
      // Text.
      {"/photos/2023",
       "default",
       "",
       R"({"attributeFilter": {}, "metadataFilters": [], "textFilter": ["keywords", "SUN", "contains"]})",
       {11, 13}},
      {"/photos/2023",
       "default",
       "",
       R"({"attributeFilter": {}, "metadataFilters": [], "textFilter": ["keywords", "sun", "doesNotContain"]})",
       {12, 14}},
      {"/photos/2023",
       "default",
       "",
       R"({"attributeFilter": {}, "metadataFilters": [], "textFilter": ["any", "sun", "doesNotContain"]})",
       {12, 14}},
      {"/photos/2023",
       "default",
       "",
       R"({"attributeFilter": {}, "metadataFilters": [], "textFilter": ["title", "field", "doesNotContain"]})",
       {11, 12, 14}},
      {"/photos/2023",
       "default",
       "",
       R"({"attributeFilter": {}, "metadataFilters": [], "textFilter": ["any", "3", "equals"]})",
       {11}},
      {"/photos/2023",
       "default",
       "",
       R"({"attributeFilter": {}, "metadataFilters": [], "textFilter": ["filename", "b", "startsWith"]})",
       {11}},
      {"/photos/2023",
       "default",
       "",
       R"({"attributeFilter": {}, "metadataFilters": [], "textFilter": ["filename", ".jpg", "endsWith"]})",
       {11, 13, 14}},
      {"/photos/2023",
       "default",
       "",
       R"({"attributeFilter": {}, "metadataFilters": [], "textFilter": ["searchable_iptc", "sunset", "contains"]})",
       {11}},
      {"/photos/2023",
       "default",
       "",
       R"({"attributeFilter": {}, "metadataFilters": [], "textFilter": ["any", "   ", "equals"]})",
       {11, 12, 13, 14}},
      {"/photos/2023",
       "default",
       "",
       R"({"attributeFilter": {}, "metadataFilters": [], "textFilter": ["filename", "%", "contains"]})",
       {11, 12, 13, 14}},
      // Metadata.
      {"/photos/2023",
       "default",
       "",
       R"({"attributeFilter": {}, "metadataFilters": [["exif.camera_make", ""]]})",
       {12, 13}},
      {"/photos/2023",
       "default",
       "",
       R"({"attributeFilter": {}, "metadataFilters": [["exif.camera_make", "Canon"]]})",
       {11}},
      {"/photos",
       "default",
       "",
       R"({"attributeFilter": {}, "metadataFilters": [["exif.camera_make", "Canon"], ["exif.date_year", "2023"]]})",
       {11, 15}},
      {"/photos/2023",
       "default",
       "",
       R"({"attributeFilter": {}, "metadataFilters": [["image.color_label", "none"]]})",
       {12, 14}},
      {"/photos/2023", "default", "", R"({"attributeFilter": {}, "metadataFilters": [["image.rating", "5"]]})", {12}},
      {"/photos/2023",
       "default",
       "",
       R"({"attributeFilter": {}, "metadataFilters": [["tag.tag_name", "moon"]]})",
       {14}},
      {"/photos/2023", "default", "", R"({"attributeFilter": {}, "metadataFilters": [["tag.tag_name", ""]]})", {12}},
      // A blank semantic text changes nothing.
      {"/photos/2023",
       "rating",
       "desc",
       R"({"attributeFilter": {}, "metadataFilters": [], "semanticSearchText": " "})",
       {12, 11, 14, 13}},
  };
  for (const auto& c : cases) {
    // Names the case in each failure message, since all cases share the same few lines of checks.
    SCOPED_TRACE(std::string(c.path) + " " + c.sort_option + " " + c.sort_order + " " + c.filters);
    auto images = db::get_images_in_path(c.path, filters_from(c.filters), c.sort_option, c.sort_order);
    // A refused query ends the whole table here, while a wrong list of ids below is reported and
    // the next case still runs.
    ASSERT_TRUE(images.ok()) << images.error().display;
    EXPECT_EQ(ids_of(*images), c.ids);
  }
}

TEST(ImagesInPath, RecordsAndTags) {
  auto images = db::get_images_in_path("/photos/2023", filters_from(kNoFilters), "default", "");
  ASSERT_TRUE(images.ok()) << images.error().display;
  // Guards the element accesses below, which would read past the end of a shorter reply.
  ASSERT_EQ(images->size(), 4u);
  const db::Image& first = (*images)[0];
  EXPECT_EQ(first.id, 11);
  EXPECT_EQ(first.library_file_id, 1);
  EXPECT_EQ(first.original_file_name, "b.jpg");
  EXPECT_EQ(first.parent_path, "/photos/2023");
  EXPECT_EQ(first.rating, 3u);
  EXPECT_EQ(first.file_width, 640u);
  // In the order they were given.
  const std::vector<std::string> tags{"sun", "beach"};
  // "sun" comes before "beach", which is not alphabetical, so a query that sorted the keywords by
  // name would fail here.
  EXPECT_EQ(first.tags, tags);
  // Image 12 has no keywords. It must still be in the reply, with an empty list and not with one
  // empty keyword.
  EXPECT_TRUE((*images)[1].tags.empty());

  // A keyword condition picks the images; each still carries all of its
  // keywords, as the properties panel shows and edits them.
  for (const char* keyword_filter :
       {R"({"attributeFilter": {}, "metadataFilters": [], "textFilter": ["keywords", "sun", "equals"]})",
        R"({"attributeFilter": {}, "metadataFilters": [], "textFilter": ["any", "sun", "equals"]})",
        R"({"attributeFilter": {}, "metadataFilters": [["tag.tag_name", "sun"]]})"}) {
    // The three filters reach the keywords in different ways: as the keyword search, as part of
    // the search over everything, and as a metadata condition. With "equals", image 13 is left
    // out, because "Sunflower" only contains the word.
    auto matching = db::get_images_in_path("/photos/2023", filters_from(keyword_filter), "default", "");
    ASSERT_TRUE(matching.ok()) << matching.error().display;
    ASSERT_EQ(matching->size(), 1u) << keyword_filter;
    EXPECT_EQ((*matching)[0].id, 11);
    // If the condition also limited the rows from which the keywords are collected, image 11 would
    // come back with "sun" alone and lose "beach".
    EXPECT_EQ((*matching)[0].tags, tags) << keyword_filter;
  }
}

// The records as the page gets them, byte for byte: an image without
// keywords sends "[]", one with keywords all of them in the order given,
// with or without a keyword condition, in every order.
TEST(ImagesInPath, RecordsAsSentWithAndWithoutKeywords) {
  struct Case {
    const char* path;
    const char* sort_option;
    const char* filters;
    std::vector<std::string> records;  // id and the tags as sent
  };
  // The empty tag.tag_name condition selects images without any keyword: 12, 16 and 17 under
  // /photos. The rating cases make sure that sorting the images does not disturb the order of the
  // keywords within one image.
  const Case cases[] = {
      {"/photos",
       "default",
       kNoFilters,
       {R"(11 ["sun","beach"])", "12 []", R"(13 ["Sunflower"])", R"(14 ["moon"])", R"(15 ["sun"])", "16 []", "17 []"}},
      {"/photos/2023",
       "rating",
       kNoFilters,
       {R"(13 ["Sunflower"])", R"(14 ["moon"])", R"(11 ["sun","beach"])", "12 []"}},
      {"/other", "default", kNoFilters, {"18 []"}},
      {"/photos",
       "default",
       R"({"attributeFilter": {}, "metadataFilters": [["tag.tag_name", "sun"]]})",
       {R"(11 ["sun","beach"])", R"(15 ["sun"])"}},
      {"/photos",
       "rating",
       R"({"attributeFilter": {}, "metadataFilters": [], "textFilter": ["keywords", "sun", "contains"]})",
       {R"(13 ["Sunflower"])", R"(11 ["sun","beach"])", R"(15 ["sun"])"}},
      {"/photos",
       "default",
       R"({"attributeFilter": {}, "metadataFilters": [["tag.tag_name", ""]]})",
       {"12 []", "16 []", "17 []"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.sort_option + " " + c.filters);
    // The direction is "asc" for every case; those with "default" ignore it.
    auto images = db::get_images_in_path(c.path, filters_from(c.filters), c.sort_option, "asc");
    ASSERT_TRUE(images.ok()) << images.error().display;
    std::vector<std::string> records;
    for (const auto& image : *images) {
      std::string text;
      ASSERT_TRUE(db::append_json(text, image));
      // The rest of the record after "tags": is cut out as raw text, not parsed, so spacing and
      // order count. The marker is 7 characters long, and the 8 also takes off the closing brace.
      // For {"id":12,"tags":[]} the marker is at 9 and the size is 19, so 2 characters from
      // position 16 are left: []. This holds only while tags is the last field of the record.
      const auto at = text.find("\"tags\":");
      ASSERT_NE(at, std::string::npos) << text;
      records.push_back(std::to_string(image.id) + " " + text.substr(at + 7, text.size() - at - 8));
    }
    EXPECT_EQ(records, c.records);
  }
}

TEST(ImagesInPath, RefusedNamesFailTheQuery) {
  // The filter texts here are well formed and pass the reader, which does not check names. The
  // refusal has to come from building the query, and it must fail the whole call instead of
  // dropping the bad condition.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"label_colour", "asc", kNoFilters},
      {"rating; drop table image", "asc", kNoFilters},
      {"rating", "asc; drop table image", kNoFilters},
      {"Default", "", kNoFilters},
      {"default", "", R"({"attributeFilter": {}, "metadataFilters": [["none", "x"]]})"},
      {"default", "", R"({"attributeFilter": {}, "metadataFilters": [["exif.camera_make is null or 1", "x"]]})"},
      {"default", "",
       R"({"attributeFilter": {}, "metadataFilters": [], "textFilter": ["everything", "x", "contains"]})"},
  };
  for (auto [option, order, filters] : cases) {
    auto images = db::get_images_in_path("/photos/2023", filters_from(filters), option, order);
    EXPECT_FALSE(images.ok()) << option << " " << order << " " << filters;
  }
  // The catalog is untouched.
  auto all = db::get_images_in_path("/photos", filters_from(kNoFilters), "default", "");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 7u);
}

TEST(ImagesForIds, ByIdWithoutTags) {
  // An empty list of ids is a valid request with an empty reply.
  auto none = db::get_images_for_ids({});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  // Id 12 is asked for twice and 999 does not exist. The reply holds each found image once and
  // passes over the unknown id without an error.
  auto images = db::get_images_for_ids({12, 11, 12, 999});
  ASSERT_TRUE(images.ok()) << images.error().display;
  auto ids = ids_of(*images);
  // The ids are sorted before comparing, so the test does not depend on the order in which this
  // call replies.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int64_t>{11, 12}));
  // Image 11 does have keywords in the catalog, but this call leaves the list empty. Callers that
  // need them have to use get_images_in_path.
  for (const auto& i : *images) EXPECT_TRUE(i.tags.empty());
  // Holds whichever image comes first, because 11 and 12 are both directly in this folder.
  EXPECT_EQ((*images)[0].parent_path, "/photos/2023");

  // More ids than one statement may bind.
  std::vector<uint32_t> many(40000);
  // Fills the list with 40000 down to 1, so the ids that exist are a few among many unknown ones.
  for (uint32_t k = 0; k < many.size(); ++k) many[k] = 40000 - k;
  auto lots = db::get_images_for_ids(many);
  ASSERT_TRUE(lots.ok()) << lots.error().display;
  // Images 11 to 18: the seven under /photos and number 18 in /other. A lost part of the list
  // would lower the count, and one fetched twice would raise it.
  EXPECT_EQ(lots->size(), 8u);
}

TEST(CatalogFolders, ChildrenWithImageCounts) {
  // Only direct children are listed, so the folder "a" below 2023 is missing here, but the counts
  // reach further down: 2023 has 4 images, two of its own and two in "a". The counts add up to 6
  // of the 7 images under /photos, because an image directly in /photos belongs to no child.
  auto folders = db::get_catalog_folders_in_path("/photos");
  ASSERT_TRUE(folders.ok()) << folders.error().display;
  EXPECT_EQ(fs_helpers::to_json(*folders), parse(R"([
    {"original_file_name": "100%_x", "path": "/photos/100%_x", "is_directory": true, "item_count": 1},
    {"original_file_name": "2023", "path": "/photos/2023", "is_directory": true, "item_count": 4},
    {"original_file_name": "2023-extra", "path": "/photos/2023-extra", "is_directory": true, "item_count": 1}])"));

  auto below = db::get_catalog_folders_in_path("/photos/2023");
  ASSERT_TRUE(below.ok());
  ASSERT_EQ(below->size(), 2u);
  EXPECT_EQ((*below)[0].original_file_name, "B");  // byte order: capitals first
  // A folder without images is still listed, with a count of 0.
  EXPECT_EQ((*below)[0].item_count, 0);
  EXPECT_EQ((*below)[1].original_file_name, "a");
  EXPECT_EQ((*below)[1].item_count, 2);

  // An unknown folder, a path with a trailing slash and a folder without subfolders all give an
  // empty list and no error. /other does hold an image, but images are not entries here.
  for (const char* path : {"/nowhere", "/photos/2023/a/deep", "/other", "/photos/"}) {
    auto empty = db::get_catalog_folders_in_path(path);
    ASSERT_TRUE(empty.ok()) << path;
    EXPECT_TRUE(empty->empty()) << path;
  }
}

// Writes the list as one text to compare. The entry for null or empty values has nothing before
// the equals sign, so two of them and one Canon read "=2;Canon=1;".
std::string values_text(const std::vector<db::ColumnValue>& values) {
  std::string out;
  for (const auto& v : values) out += v.value + "=" + std::to_string(v.count) + ";";
  return out;
}

TEST(ColumnValues, ValuesAndCounts) {
  struct Case {
    const char* path;
    const char* column;
    std::vector<db::MetadataFilter> filters;
    const char* values;  // "value=count;" most frequent first, ties by value
  };
  // Read as patterns, "/photos/100%" would match 100%_x and "/photos/_023" would match 2023, so
  // their empty results prove that % and _ in a path are taken literally. For keywords an image
  // counts once per keyword and an image without any counts under the empty value: the four images
  // of 2023 give five entries, since image 11 has both "sun" and "beach". With the flag "picked"
  // only images 11 and 14 remain, which leaves beach, moon and sun.
  const Case cases[] = {
      // NULL and the empty text are one "Unknown" entry.
      {"/photos/2023", "exif.camera_make", {}, "=2;Canon=1;Nikon=1;"},
      // Real subfolders only: neither 2023-extra nor 100%_x is under 2023.
      {"/photos", "exif.camera_make", {}, "Canon=3;=2;Leica=1;Nikon=1;"},
      {"/photos/100%", "exif.camera_make", {}, ""},
      {"/photos/100%_x", "exif.camera_make", {}, "Canon=1;"},
      {"/photos/_023", "exif.camera_make", {}, ""},
      {"/photos/2023", "image.rating", {}, "0=1;1=1;3=1;5=1;"},
      {"/photos/2023", "tag.tag_name", {{"image.flag", "picked"}}, "beach=1;moon=1;sun=1;"},
      {"/photos/2023", "tag.tag_name", {}, "=1;Sunflower=1;beach=1;moon=1;sun=1;"},
      {"/photos/2023", "exif.camera_make", {{"tag.tag_name", "sun"}}, "Canon=1;"},
      {"/photos/2023", "exif.camera_make", {{"exif.camera_make", " "}}, "=2;"},
      {"/photos/2023", "image.color_label", {{"image.rating", "5"}}, "none=1;"},
      {"/nowhere", "image.rating", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.column);
    auto values = db::get_column_values(c.path, c.column, c.filters);
    ASSERT_TRUE(values.ok()) << values.error().display;
    // Works on a copy, because the order of the reply itself is still checked below.
    auto sorted = *values;
    // Equal counts come in no fixed order; compare them by value.
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
      // Values are compared by byte, so "Sunflower" comes before "beach" in the expected texts.
      return a.count != b.count ? a.count > b.count : a.value < b.value;
    });
    // Checks the reply as it came: the counts must never rise from one entry to the next. The
    // sorted copy would hide a wrong order. Starting at 1 also makes the loop do nothing for an
    // empty list.
    for (size_t k = 1; k < values->size(); ++k) EXPECT_GE((*values)[k - 1].count, (*values)[k].count);
    EXPECT_EQ(values_text(sorted), c.values);
  }
}

TEST(ColumnValues, RefusedColumnsAndFilters) {
  // In the first three cases the column itself is refused. In the last two the column is valid and
  // the name in a filter is refused, which must fail the call just the same.
  const std::pair<const char*, std::vector<db::MetadataFilter>> cases[] = {
      {"none", {}},
      {"library_file.filetype", {}},
      {"exif.camera_make from exif --", {}},
      {"exif.camera_make", {{"iptc.location", "x"}}},
      {"exif.camera_make", {{"exif.camera_make = exif.camera_make or 1", "x"}}},
  };
  for (const auto& [column, filters] : cases) {
    auto values = db::get_column_values("/photos", column, filters);
    ASSERT_FALSE(values.ok()) << column;
    // Searching backwards from position 0 can only match at the very start, so this tests that the
    // message begins with the prefix. The text after it is left open.
    EXPECT_EQ(values.error().display.rfind("Error getting column values ", 0), 0u) << values.error().display;
  }
}

}  // namespace
