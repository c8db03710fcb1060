// Reading the export request: the page's form, and every refusal with its
// exact text.
#include <gtest/gtest.h>

#include <cmath>

#include "export_test_support.hpp"
#include "image_helpers/export_settings.hpp"

namespace {

using namespace image_helpers;
using export_testing::form;
using export_testing::page_form;

// Checks how read_export_settings turns the JSON of an export request into typed settings, or
// refuses it with a single display text. The tests start from page_form(), a complete request, or
// from form() with a merge patch, change a value or two and read the result. Where the request is
// accepted they look at the fields; where it is refused they compare the whole text, so a change
// of wording in the reader has to be matched here.
TEST(ExportSettingsReader, ReadsThePageForm) {
  auto s = read_export_settings(page_form());
  // The fields below may be read only from a good result, hence ASSERT. The streamed error() is
  // evaluated only when the check fails, so it is not touched on success.
  ASSERT_TRUE(s.ok()) << s.error().display;
  EXPECT_EQ(s->export_location.existing_file_action, ExistingFileAction::AskWhatToDo);
  EXPECT_EQ(s->file_renaming.rename_to, FileRenameToOption::OriginalName);
  EXPECT_EQ(s->file_renaming.custom_name, "untitled");
  EXPECT_EQ(s->file_renaming.start_number, std::optional<uint32_t>(1));
  EXPECT_EQ(s->file_settings.image_format, ExportImageFormat::Jpeg);
  EXPECT_EQ(s->file_settings.quality, 60);
  // The bit depth is kept as text, unlike the quality, which is a number.
  EXPECT_EQ(s->file_settings.bit_depth, "8");
  EXPECT_EQ(s->image_sizing.resize_to_fit, ResizeToFitOption::WidthAndHeight);
  EXPECT_EQ(s->image_sizing.resize_width, 1000.0f);
  EXPECT_EQ(s->image_sizing.resize_resolution_in, ResizeInOption::PixelsPerInch);
}

// Shows how little the reader judges: quality may be anything that fits in 8 bits, 0 to 255, sizes
// may be zero or negative, and unknown keys are passed over. The table checks acceptance alone;
// the requests after it also check the values read.
TEST(ExportSettingsReader, AcceptsEveryAllowedForm) {
  struct Case {
    const char* what;
    Json patch;
  };
  const Case cases[] = {
      {"no startNumber", {{"fileRenaming", {{"startNumber", nullptr}}}}},  // merge patch: removes the key
      {"formats the page lacks", {{"fileSettings", {{"imageFormat", "heif"}}}}},
      {"quality 0", {{"fileSettings", {{"quality", 0}}}}},
      {"quality 255", {{"fileSettings", {{"quality", 255}}}}},
      {"unknown keys in every group",
       {{"extra", 1}, {"exportLocation", {{"x", {1, 2}}}}, {"imageSizing", {{"y", "z"}}}}},
      {"negative and zero sizes", {{"imageSizing", {{"resizeWidth", -5}, {"resizeResolution", 0}}}}},
  };
  for (const auto& c : cases) {
    auto s = read_export_settings(form(c.patch));
    EXPECT_TRUE(s.ok()) << c.what << ": " << s.error().display;
  }
  Json single_key = page_form();
  // A variant may also be written as an object with the variant's name as its single key and null
  // as its value, here {"skip": null}.
  single_key["exportLocation"]["existingFileAction"] = {{"skip", nullptr}};
  auto skip = read_export_settings(single_key);
  ASSERT_TRUE(skip.ok()) << skip.error().display;
  EXPECT_EQ(skip->export_location.existing_file_action, ExistingFileAction::Skip);
  auto none = read_export_settings(form({{"fileRenaming", {{"startNumber", nullptr}}}}));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->file_renaming.start_number.has_value());

  // Set directly on the form, because in a merge patch null removes the key and so could not leave
  // an explicit null behind.
  Json explicit_null = page_form();
  explicit_null["fileRenaming"]["startNumber"] = nullptr;
  auto null_start = read_export_settings(explicit_null);
  ASSERT_TRUE(null_start.ok());
  EXPECT_FALSE(null_start->file_renaming.start_number.has_value());

  // 1000 pixels as inches at 240 pixels per inch, as the page computes it.
  Json inches = page_form();
  inches["imageSizing"]["resizeWidth"] = 4.166666666666667;
  // This number has no exact float form, so the expected value goes through the same narrowing
  // from double; comparing with the double itself would fail.
  EXPECT_EQ(read_export_settings(inches)->image_sizing.resize_width, static_cast<float>(4.166666666666667));

  // The positional form of a record, null start number included.
  Json positional = page_form();
  // Values in an array are taken by place, not by key: "/out" is second and becomes the folder
  // path, "upper" is fifth and becomes the extension case. A null must hold the start number's
  // place, since an array of four is refused for fileRenaming.
  positional["exportLocation"] = Json::array({"home", "/out", "", "skip"});
  positional["fileRenaming"] = Json::array({true, "filename_sequence", "x", nullptr, "upper"});
  auto pos = read_export_settings(positional);
  ASSERT_TRUE(pos.ok()) << pos.error().display;
  EXPECT_EQ(pos->export_location.folder_path, "/out");
  EXPECT_EQ(pos->file_renaming.file_extensions_case, FileRenameExtensionCase::Upper);
}

TEST(ExportSettingsReader, RefusesWithTheExactText) {
  struct Case {
    const char* pointer;  // the value replaced ("" = the whole request)
    Json value;
    const char* message;
  };
  // Marks rows that delete the key instead of replacing its value. Null cannot serve as the mark,
  // because rows below test null as a value. No row may use this string as a real value.
  const Json removed = Json("<removed>");
  // The wording follows the kind of fault. A value of the wrong kind is an "invalid type", while
  // one of the right kind but out of range is an "invalid value": 300 is over the u8 limit of 255,
  // and 4294967296 is one more than a u32 holds. Two allowed variants are joined by "or"; longer
  // lists begin with "one of".
  const Case cases[] = {
      {"/fileSettings/colorSpace", "rec_2020",
       "unknown variant `rec_2020`, expected one of `srgb`, `display_p3`, `adobe_rgb`, `prophoto_rgb`, `rec2020`"},
      {"/exportLocation/existingFileAction", "Skip",
       "unknown variant `Skip`, expected one of `ask_what_to_do`, `choose_new_name`, `overwrite_without_warning`, "
       "`skip`"},
      {"/fileRenaming/fileExtensionsCase", "Lower", "unknown variant `Lower`, expected `lower` or `upper`"},
      {"/imageSizing/resizeResolutionIn", "ppi",
       "unknown variant `ppi`, expected `pixels_per_inch` or `pixels_per_cm`"},
      {"/fileSettings/imageFormat", "gif",
       "unknown variant `gif`, expected one of `jpeg`, `jpeg_xl`, `avif`, `psd`, `tiff`, `png`, `dng`, `webp`, "
       "`heic`, `heif`, `original`"},
      {"/exportLocation/existingFileAction", Json::object(), "invalid value: map, expected map with a single key"},
      {"/exportLocation/existingFileAction",
       {{"skip", nullptr}, {"overwrite_without_warning", nullptr}},
       "invalid value: map, expected map with a single key"},
      {"/exportLocation/existingFileAction", {{"skip", 1}}, "invalid type: integer `1`, expected unit"},
      {"/exportLocation/existingFileAction",
       {{"Skip", nullptr}},
       "unknown variant `Skip`, expected one of `ask_what_to_do`, `choose_new_name`, `overwrite_without_warning`, "
       "`skip`"},
      {"/imageSizing/resizeIn", 3, "invalid type: integer `3`, expected string or map"},
      {"/fileSettings/quality", 60.5, "invalid type: floating point `60.5`, expected u8"},
      {"/fileSettings/quality", 300, "invalid value: integer `300`, expected u8"},
      {"/fileSettings/quality", -1, "invalid value: integer `-1`, expected u8"},
      {"/fileSettings/quality", "60", "invalid type: string \"60\", expected u8"},
      {"/fileRenaming/startNumber", 1.5, "invalid type: floating point `1.5`, expected u32"},
      {"/fileRenaming/startNumber", 4294967296, "invalid value: integer `4294967296`, expected u32"},
      {"/fileRenaming/enableRenaming", 1, "invalid type: integer `1`, expected a boolean"},
      {"/exportLocation/folderPath", nullptr, "invalid type: null, expected a string"},
      {"/imageSizing/resizeWidth", "1000", "invalid type: string \"1000\", expected f32"},
      {"/imageSizing/resizeEnabled", removed, "missing field `resizeEnabled`"},
      {"/exportLocation/exportToOption", removed, "missing field `exportToOption`"},
      {"/fileSettings", removed, "missing field `fileSettings`"},
      {"/fileSettings", "x", "invalid type: string \"x\", expected struct FileSettings"},
      {"/imageSizing", 7, "invalid type: integer `7`, expected struct ImageSizing"},
      {"", "bare", "invalid type: string \"bare\", expected struct ExportSettings"},
      {"", nullptr, "invalid type: null, expected struct ExportSettings"},
      {"/exportLocation", Json::array({"home", "/out", ""}),
       "invalid length 3, expected struct ExportLocation with 4 elements"},
      {"/exportLocation", Json::array({"home", "/out", "", "skip", 1}),
       "invalid length 5, expected fewer elements in array"},
      {"/fileRenaming", Json::array({true, "original_name", "x", 1}),
       "invalid length 4, expected struct FileRenaming with 5 elements"},
  };
  for (const auto& c : cases) {
    // A fresh form for each row, so that an earlier row's fault cannot be the one reported.
    Json f = page_form();
    const std::string ptr = c.pointer;
    if (ptr.empty()) {
      f = c.value;
    } else if (c.value == removed) {
      // A key is erased through the object that holds it: "/imageSizing/resizeEnabled" splits into
      // "/imageSizing" and "resizeEnabled". For "/fileSettings" the parent is the empty pointer,
      // which is the whole request.
      const Json::json_pointer p(ptr);
      f[p.parent_pointer()].erase(p.back());
    } else {
      f[Json::json_pointer(ptr)] = c.value;
    }
    auto s = read_export_settings(f);
    // Stops the test at a request that was accepted, since the next line needs an error to read. A
    // wrong text only fails its own row, and the loop goes on.
    ASSERT_FALSE(s.ok()) << ptr << " = " << c.value.dump();
    EXPECT_EQ(s.error().display, c.message) << ptr << " = " << c.value.dump();
  }
}

// The group has two faults at once, a missing resizeEnabled and a number where enlarge needs a
// boolean. Only the bad value is reported, so missing keys must be looked for after the values
// present have been read.
TEST(ExportSettingsReader, ReportsABadValueBeforeAMissingKey) {
  Json f = page_form();
  f["imageSizing"].erase("resizeEnabled");
  f["imageSizing"]["enlarge"] = 1;
  auto s = read_export_settings(f);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().display, "invalid type: integer `1`, expected a boolean");
}

// The request is built as text because a Json object holds one value per key. The bad entry is put
// in just before the real one, giving "quality":"bad","quality":60, and parsing keeps the later.
TEST(ExportSettingsReader, TakesTheLastOfARepeatedKey) {
  const std::string text = page_form().dump();
  // The quality written twice: first a bad value, then a good one.
  const std::string twice = text.substr(0, text.find("\"quality\"")) + "\"quality\":\"bad\"," +
                            text.substr(text.find("\"quality\""));
  auto s = read_export_settings(Json::parse(twice));
  ASSERT_TRUE(s.ok()) << s.error().display;
  EXPECT_EQ(s->file_settings.quality, 60);
}

}  // namespace
