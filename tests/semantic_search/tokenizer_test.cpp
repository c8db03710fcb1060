// The tokenizer against the ids that the reference CLIP tokenizer gives.
#include <gtest/gtest.h>

#include "semantic_search/tokenizer.hpp"
#include "support/test_support.hpp"
#include "utils/json.hpp"

namespace semantic_search {
namespace {

// Encodes texts with a CLIP tokenizer and compares the ids with stored vectors and hand-written
// cases, then checks that unusable definitions are refused with a telling message. The encoding
// tests share one tokenizer, loaded on first use from the build folder, while the reference
// vectors come from the source tree.
std::string fixture(const std::string& name) {
  return (testing_support::source_dir() / "tests/fixtures/clip" / name).string();
}

const Tokenizer& clip_tokenizer() {
  // A function-local static is built once, by whichever test calls first, so the vocabulary is not
  // parsed again for each test. Callers get a const reference and cannot change it for one
  // another.
  static Tokenizer t = std::move(Tokenizer::from_file(
                                     (testing_support::binary_dir() / "fixtures/clip/tokenizer.json").string()))
                           .value();
  return t;
}

TEST(ClipTokenizer, EncodesEveryReferenceVector) {
  Json vectors = Json::parse(testing_support::read_file(fixture("token_vectors.json")));
  // With an empty array the loop below would check nothing and the test would still pass.
  ASSERT_GE(vectors.size(), 10u);
  for (const auto& v : vectors) {
    auto ids = clip_tokenizer().encode(v["text"].get<std::string>());
    ASSERT_TRUE(ids.ok()) << ids.error().display;
    EXPECT_EQ(*ids, v["ids"].get<std::vector<uint32_t>>()) << v["text"];
  }
}

TEST(ClipTokenizer, EdgeTexts) {
  struct Case {
    std::string text;
    std::vector<uint32_t> ids;
  } cases[] = {
      // Surrounding and repeated blanks carry no tokens of their own.
      {"  a dog  ", {49406, 320, 1929, 49407}},
      {"", {49406, 49407}},
      // Decomposed "é" is composed first and encodes like the precomposed one.
      {"cafe\xCC\x81 in paris", {49406, 15304, 530, 3445, 49407}},
      // A special token written in the text stands for itself.
      {"a dog<|endoftext|>", {49406, 320, 1929, 49407, 49407}},
  };
  for (const auto& c : cases) {
    auto ids = clip_tokenizer().encode(c.text);
    ASSERT_TRUE(ids.ok());
    EXPECT_EQ(*ids, c.ids) << c.text;
  }
}

TEST(ClipTokenizer, LongTextsAreNotTruncated) {
  std::string text;
  // Each word ends in a blank, the last one too; that trailing blank must add no id, or the count
  // below would be 103.
  for (int i = 0; i < 100; ++i) text += "dog ";
  auto ids = clip_tokenizer().encode(text);
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(ids->size(), 102u);  // start, 100 words, end: longer than 77
  EXPECT_EQ(ids->front(), 49406u);
  EXPECT_EQ(ids->back(), 49407u);
}

// Each definition breaks in one place, and the message must contain the given part, so a refusal
// for another reason fails the test.
TEST(ClipTokenizer, RefusesWhatItCannotInterpret) {
  struct Case {
    std::string json;
    std::string error_part;
  } cases[] = {
      {"not json", "not a JSON object"},
      {R"({"model": {"type": "WordPiece", "vocab": {}}})", "unsupported model type"},
      {R"({"normalizer": {"type": "BertNormalizer"}, "model": {"vocab": {}}})", "unsupported normalizer"},
      {R"({"pre_tokenizer": {"type": "Split", "pattern": {"Regex": "("}, "behavior": "Removed"},
          "model": {"vocab": {}}})",
       "invalid regular expression"},
      {R"({"truncation": {"max_length": 77}, "model": {"vocab": {}}})", "unsupported truncation"},
  };
  for (const auto& c : cases) {
    auto t = Tokenizer::from_json_text(c.json);
    ASSERT_FALSE(t.ok()) << c.json;
    EXPECT_NE(t.error().display.find(c.error_part), std::string::npos) << t.error().display;
  }
  // A file that cannot be read must be reported with its path.
  auto missing = Tokenizer::from_file("/nonexistent/tokenizer.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().display.find("/nonexistent/tokenizer.json"), std::string::npos);
}

}  // namespace
}  // namespace semantic_search
