// JSON text written directly must be the very bytes a JSON value dumps.
#include <gtest/gtest.h>

#include <string>

#include "utils/json.hpp"
#include "utils/json_text.hpp"

namespace {

TEST(JsonText, StringsMatchTheValueDump) {
  std::string every_control;
  for (int c = 0; c < 0x20; ++c) every_control.push_back(static_cast<char>(c));
  const std::string cases[] = {
      "",
      "IMG_0001.jpg",
      "say \"cheese\"",
      "C:\\photos\\a.jpg",
      every_control,
      "tab\there\nnew line\x7f",
      "/",
      "Øresund på vinteren",
      "\xF0\x9F\x93\xB7 camera",
      std::string("nul\0inside", 10),
  };
  for (const auto& text : cases) {
    std::string out = "x";
    ASSERT_TRUE(utils::append_json_string(out, text)) << text;
    EXPECT_EQ(out, "x" + Json(text).dump()) << text;
  }
}

TEST(JsonText, TextsThatAreNotUtf8AreRefusedAndNothingIsWritten) {
  for (const std::string text : {"\xff", "caf\xc3", "\xc0\xaf", "\xed\xa0\x80", "ok \"then\" \x80"}) {
    std::string out = "[1,";
    EXPECT_FALSE(utils::append_json_string(out, text));
    EXPECT_EQ(out, "[1,");
  }
}

TEST(JsonText, NumbersMatchTheValueDump) {
  for (int64_t v : {int64_t{0}, int64_t{-1}, int64_t{42}, INT64_MIN, INT64_MAX}) {
    std::string out;
    utils::append_json_number(out, v);
    EXPECT_EQ(out, Json(v).dump());
  }
  std::string out;
  utils::append_json_number(out, UINT64_MAX);
  EXPECT_EQ(out, Json(UINT64_MAX).dump());
}

}  // namespace
