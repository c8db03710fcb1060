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

// Texts are looked at eight bytes at a time: a byte that needs an escape
// (or is not ASCII) is found wherever it stands, and the bytes at the edges
// of the plain range are left as they are.
TEST(JsonText, EveryPositionOfASpecialByteMatchesTheValueDump) {
  const std::string specials[] = {"\"", "\\", "\x1f", "\x01", std::string(1, '\0'), "\x7f",        " ", "!",
                                  "#",  "[",  "]",    "~",    "\xc3\xa9",           "\xe6\x9d\xb1"};
  for (const auto& special : specials) {
    for (size_t length : {size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{16}, size_t{23}}) {
      for (size_t at = 0; at < length; ++at) {
        std::string text(length, 'a');
        text.replace(at, 1, special);
        std::string out;
        ASSERT_TRUE(utils::append_json_string(out, text)) << at;
        EXPECT_EQ(out, Json(text).dump()) << "length " << length << ", at " << at;
      }
    }
  }
}

TEST(JsonText, TextsThatAreNotUtf8AreRefusedAndNothingIsWritten) {
  for (const std::string text :
       {"\xff", "caf\xc3", "\xc0\xaf", "\xed\xa0\x80", "ok \"then\" \x80", "/a/long/plain/path/\xff/IMG_0001.jpg"}) {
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
