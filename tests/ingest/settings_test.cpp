// Reading the page's ingest request.
#include <gtest/gtest.h>

#include "ingest/settings.hpp"

using ingest::FileDisposition;
using ingest::OrganizeBy;

namespace {

// Feeds parsed JSON to the ingest request readers and compares the settings, or the exact error
// text, with what is expected. page_request() parses a new valid request on each call; a test
// reads it as it is or changes a copy first and then passes it to read_ingest_settings. The
// readers of a file disposition, an organisation and a destination are also called alone with
// small pieces of JSON. Results are checked with ok() before their value or error is used.
Json page_request() {
  return Json::parse(R"({
    "fileDisposition": {"type": "copy",
                        "organizeBy": {"type": "date", "dateFormat": "%Y/%Y-%m-%d"},
                        "destination": {"path": "/Photos", "subfolder": "Trip"}},
    "selectedFolderPaths": ["/media/CARD/DCIM"],
    "includeSubfolders": true,
    "ingestSuspectedDuplicates": false,
    "selectedImages": ["/media/CARD/DCIM/IMG_1.JPG"],
    "metadata": {"preset": null, "tags": ["x"]},
    "folderPath": "/ignored"})");
}

TEST(IngestSettings, ReadsThePageRequestAndIgnoresItsExtraKeys) {
  auto s = ingest::read_ingest_settings(page_request());
  ASSERT_TRUE(s.ok()) << s.error().display;
  EXPECT_EQ(s->file_disposition.kind, FileDisposition::Kind::Copy);
  EXPECT_EQ(s->file_disposition.organize_by.kind, OrganizeBy::Kind::Date);
  EXPECT_EQ(s->file_disposition.organize_by.date_format, "%Y/%Y-%m-%d");
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(s->file_disposition.destination, (ingest::Destination{"/Photos", "Trip"}));
  EXPECT_EQ(s->selected_folder_paths, std::vector<std::string>{"/media/CARD/DCIM"});
  EXPECT_TRUE(s->include_subfolders);
  EXPECT_FALSE(s->ingest_suspected_duplicates);
  EXPECT_EQ(s->selected_images, std::vector<std::string>{"/media/CARD/DCIM/IMG_1.JPG"});
}

TEST(IngestSettings, ReadsEveryVariantAndTheArrayForm) {
  // With "add" the organisation is not judged and no destination is needed: "nonsense" passes
  // here, while under "copy" the unknown type "day" is refused in the test below.
  auto add = ingest::read_file_disposition(Json::parse(R"({"type": "add", "organizeBy": {"type": "nonsense"}})"));
  ASSERT_TRUE(add.ok()) << add.error().display;
  EXPECT_EQ(add->kind, FileDisposition::Kind::Add);

  // A null subfolder is accepted and reads as no subfolder, and the type may stand after other
  // keys in the text.
  auto move = ingest::read_file_disposition(Json::parse(
      R"({"destination": {"path": "/P", "subfolder": null}, "type": "move", "organizeBy": {"type": "originalFolder"}})"));
  ASSERT_TRUE(move.ok()) << move.error().display;
  EXPECT_EQ(move->kind, FileDisposition::Kind::Move);
  EXPECT_EQ(move->organize_by.kind, OrganizeBy::Kind::OriginalFolder);
  EXPECT_EQ(move->destination.subfolder, std::nullopt);

  struct Case {
    Json value;
    OrganizeBy::Kind kind;
  };
  // Only "date" needs a text as its dateFormat, so the number 5 beside "oneFolder" does no harm.
  // An organisation may also be given by index, in the order date 0, originalFolder 1, oneFolder
  // 2; index 3 is refused below.
  for (const Case& c : {Case{Json::parse(R"({"type": "oneFolder", "dateFormat": 5})"), OrganizeBy::Kind::OneFolder},
                        Case{Json::parse(R"({"type": 0, "dateFormat": "%Y"})"), OrganizeBy::Kind::Date},
                        Case{Json::parse(R"({"type": 1})"), OrganizeBy::Kind::OriginalFolder},
                        Case{Json::parse(R"({"type": 2})"), OrganizeBy::Kind::OneFolder}}) {
    auto o = ingest::read_organize_by(c.value);
    ASSERT_TRUE(o.ok()) << c.value << ": " << o.error().display;
    EXPECT_EQ(o->kind, c.kind) << c.value;
  }

  // Leaving the subfolder out gives the same result as the null above.
  auto dest = ingest::read_destination(Json::parse(R"({"path": "/P"})"));
  ASSERT_TRUE(dest.ok());
  EXPECT_EQ(dest->subfolder, std::nullopt);

  // The array form gives the five fields by position: disposition, folders, subfolders,
  // duplicates, images. The two booleans differ, so swapping them would fail the checks.
  auto positional = ingest::read_ingest_settings(Json::parse(R"([{"type": "add"}, ["/a", "/b"], false, true, []])"));
  ASSERT_TRUE(positional.ok()) << positional.error().display;
  EXPECT_EQ(positional->selected_folder_paths, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_FALSE(positional->include_subfolders);
  EXPECT_TRUE(positional->ingest_suspected_duplicates);
  EXPECT_TRUE(positional->selected_images.empty());
}

// Each case changes the page's request at one spot and names the refusal.
TEST(IngestSettings, RefusesBadRequestsWithTheReadersText) {
  struct Case {
    const char* what;
    // Takes the request by reference, so a case can replace it whole as well as edit one key.
    std::function<void(Json&)> change;
    std::string message;
  };
  // The messages are compared in full, so a change of wording, quoting or variant order in the
  // readers has to be made here too.
  const std::vector<Case> cases = {
      {"no selectedImages", [](Json& j) { j.erase("selectedImages"); }, "missing field `selectedImages`"},
      {"no destination", [](Json& j) { j["fileDisposition"].erase("destination"); }, "missing field `destination`"},
      {"no dateFormat", [](Json& j) { j["fileDisposition"]["organizeBy"].erase("dateFormat"); },
       "missing field `dateFormat`"},
      {"no type", [](Json& j) { j["fileDisposition"].erase("type"); }, "missing field `type`"},
      {"no path", [](Json& j) { j["fileDisposition"]["destination"].erase("path"); }, "missing field `path`"},
      {"first missing key in order",
       [](Json& j) {
         // Two keys are gone, and the message names the one that comes first in the settings'
         // field order, not the one erased first.
         j.erase("selectedImages");
         j.erase("includeSubfolders");
       },
       "missing field `includeSubfolders`"},
      {"number for a boolean", [](Json& j) { j["includeSubfolders"] = 1; },
       "invalid type: integer `1`, expected a boolean"},
      {"capital variant", [](Json& j) { j["fileDisposition"]["type"] = "Copy"; },
       "unknown variant `Copy`, expected one of `copy`, `move`, `add`"},
      {"unknown organisation", [](Json& j) { j["fileDisposition"]["organizeBy"]["type"] = "day"; },
       "unknown variant `day`, expected one of `date`, `originalFolder`, `oneFolder`"},
      {"organisation index too large", [](Json& j) { j["fileDisposition"]["organizeBy"]["type"] = 3; },
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"disposition by number", [](Json& j) { j["fileDisposition"]["type"] = 0; },
       "invalid type: integer `0`, expected variant identifier"},
      {"disposition not an object", [](Json& j) { j["fileDisposition"] = "copy"; },
       "invalid type: string \"copy\", expected internally tagged enum FileDisposition"},
      {"organisation not an object", [](Json& j) { j["fileDisposition"]["organizeBy"] = nullptr; },
       "invalid type: null, expected internally tagged enum OrganizeBy"},
      {"destination a text", [](Json& j) { j["fileDisposition"]["destination"] = "/Photos"; },
       "invalid type: string \"/Photos\", expected struct Destination"},
      {"subfolder a number", [](Json& j) { j["fileDisposition"]["destination"]["subfolder"] = 2; },
       "invalid type: integer `2`, expected a string"},
      {"folder list holds a number",
       [](Json& j) {
         // The first entry is good, so the refusal has to come from looking at the second one, and
         // the message names its value 7.
         j["selectedFolderPaths"] = Json::array({"/a", 7});
       },
       "invalid type: integer `7`, expected a string"},
      {"folder list a text", [](Json& j) { j["selectedFolderPaths"] = "/a"; },
       "invalid type: string \"/a\", expected a sequence"},
      {"date pattern a number", [](Json& j) { j["fileDisposition"]["organizeBy"]["dateFormat"] = 1.5; },
       "invalid type: floating point `1.5`, expected a string"},
      {"whole request a list too short",
       [](Json& j) {
         // Both entries are valid in themselves; the length alone is refused. A list that is too
         // long gets another message, as the next case shows.
         j = Json::array({Json::object({{"type", "add"}}), Json::array()});
       },
       "invalid length 2, expected struct IngestSettings with 5 elements"},
      {"whole request a list too long", [](Json& j) { j = Json::parse(R"([{"type":"add"},[],true,true,[],1])"); },
       "invalid length 6, expected fewer elements in array"},
      {"whole request a number", [](Json& j) { j = 5; }, "invalid type: integer `5`, expected struct IngestSettings"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so that one case's change can't leak into the next.
    Json j = page_request();
    c.change(j);
    auto s = ingest::read_ingest_settings(j);
    // A request that is wrongly accepted ends the whole test here, since there is no error to
    // read; a wrong message only marks its case, and the loop goes on.
    ASSERT_FALSE(s.ok()) << c.what;
    EXPECT_EQ(s.error().display, c.message) << c.what;
  }
}

// Reading judges whether a value is there and has the right type, not whether it is useful: lists
// without entries pass, and it is left to the ingest to deal with them.
TEST(IngestSettings, AcceptsValuesThatOnlyTheirEffectsJudge) {
  Json j = page_request();
  j["selectedFolderPaths"] = Json::array();
  j["selectedImages"] = Json::array();
  j["fileDisposition"]["destination"]["path"] = "";
  j["fileDisposition"]["organizeBy"]["dateFormat"] = "";
  auto s = ingest::read_ingest_settings(j);
  ASSERT_TRUE(s.ok()) << s.error().display;
  EXPECT_TRUE(s->selected_images.empty());
  EXPECT_EQ(s->file_disposition.destination.path, "");
}

}  // namespace
