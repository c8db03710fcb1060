// The model against a reference forward pass built from PyTorch's stock
// modules (tests/fixtures/clip_tiny/generate.py), and the full-size model's
// shapes on random weights.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>

#include "semantic_search/clip.hpp"
#include "semantic_search/clip_model.hpp"
#include "semantic_search/safetensors.hpp"
#include "support/test_support.hpp"
#include "utils/json.hpp"
#include "weights_writer.hpp"

namespace semantic_search {
namespace {

std::filesystem::path tiny_dir() { return testing_support::source_dir() / "tests/fixtures/clip_tiny"; }

// Sizes come from the config stored beside the expected outputs, so the model is built with the
// same shapes the reference used. A field not copied here keeps whatever ClipConfig starts with,
// and the weights may then no longer fit.
ClipConfig config_from(const Json& c) {
  ClipConfig cfg;
  cfg.text_vocab = c["text_vocab"];
  cfg.text_width = c["text_width"];
  cfg.text_intermediate = c["text_intermediate"];
  cfg.text_positions = c["text_positions"];
  cfg.text_layers = c["text_layers"];
  cfg.text_heads = c["text_heads"];
  cfg.vision_width = c["vision_width"];
  cfg.vision_intermediate = c["vision_intermediate"];
  cfg.vision_layers = c["vision_layers"];
  cfg.vision_heads = c["vision_heads"];
  cfg.vision_channels = c["vision_channels"];
  cfg.image_size = c["image_size"];
  cfg.patch_size = c["patch_size"];
  cfg.projection = c["projection"];
  return cfg;
}

// The tolerance is absolute and shared by the whole vector: 1e-4 times the largest reference
// magnitude, but at least 1e-4. With a largest value of 5 each element may be off by 5e-4; with
// 0.2 it stays 1e-4. `got` is a bare pointer, so the caller must make sure it holds at least
// want.size() floats. A failed ASSERT leaves only this helper, and the calling test goes on.
void expect_close(const float* got, const std::vector<float>& want, const std::string& what) {
  double max_ref = 0;
  for (float w : want) max_ref = std::max(max_ref, std::abs(double(w)));
  for (std::size_t i = 0; i < want.size(); ++i)
    ASSERT_NEAR(got[i], want[i], 1e-4 * std::max(1.0, max_ref)) << what << " at " << i;
}

// GoogleTest makes a new fixture for each test, so each one parses the reference and builds the
// tiny model again. A fatal failure in SetUp skips the test body, which is why the tests use
// `model` without checking that it is set.
class TinyClip : public ::testing::Test {
 protected:
  void SetUp() override {
    expected = Json::parse(testing_support::read_file(tiny_dir() / "expected.json"));
    auto st = SafeTensors::open((tiny_dir() / "model.safetensors").string());
    ASSERT_TRUE(st.ok()) << st.error().display;
    // The JSON has to be parsed before this, as it supplies the config. `st` ends with SetUp while
    // the model is used afterwards, so a built model must not need the caller's SafeTensors object
    // to stay alive.
    auto m = ClipModel::build(*st, config_from(expected["config"]));
    ASSERT_TRUE(m.ok()) << m.error().display;
    model.emplace(std::move(*m));
  }
  Json expected;
  std::optional<ClipModel> model;
};

TEST_F(TinyClip, ImageFeaturesMatchTheReference) {
  int64_t s = expected["config"]["image_size"];
  std::vector<float> px(static_cast<std::size_t>(2 * 3 * s * s));
  // The expected features belong to this exact input, so the formula must stay in step with the
  // reference generator. The index runs on across the batch: the second image starts at 3 * s * s
  // and so differs from the first, which lets the test notice rows that are mixed up.
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<float>(std::sin(0.01 * static_cast<double>(i)));
  auto pixels = Tensor::from_f32(px, {2, 3, s, s});
  ASSERT_TRUE(pixels.ok());
  auto f = model->image_features(*pixels);
  ASSERT_TRUE(f.ok()) << f.error().display;
  int64_t proj = expected["config"]["projection"];
  // Checked before the loop below, which steps through the raw data by `proj` floats per image.
  ASSERT_EQ(f->shape(), (std::vector<int64_t>{2, proj}));
  for (int b = 0; b < 2; ++b)
    expect_close(f->f32() + b * proj, expected["image_features"][b].get<std::vector<float>>(),
                 "image " + std::to_string(b));
}

TEST_F(TinyClip, TextFeaturesMatchTheReference) {
  const Json& lists = expected["token_ids"];
  // Each list goes in as a batch of one, so lists of different lengths need no padding.
  for (std::size_t k = 0; k < lists.size(); ++k) {
    auto ids = lists[k].get<std::vector<uint32_t>>();
    auto t = Tensor::from_data(ids.data(), ids.size() * 4, {1, static_cast<int64_t>(ids.size())}, DType::U32);
    ASSERT_TRUE(t.ok());
    auto f = model->text_features(*t);
    ASSERT_TRUE(f.ok()) << f.error().display;
    expect_close(f->f32(), expected["text_features"][k].get<std::vector<float>>(), "text " + std::to_string(k));
  }
}

TEST_F(TinyClip, RejectsInputsOutsideTheModel) {
  int64_t positions = expected["config"]["text_positions"];
  // Every id is 1, which is inside the vocabulary, so only the length, one more than the
  // positions, can be the reason for the error.
  std::vector<int64_t> too_long(static_cast<std::size_t>(positions + 1), 1);
  auto t = Tensor::from_data(too_long.data(), too_long.size() * 8, {1, positions + 1}, DType::I64);
  auto f = model->text_features(*t);
  ASSERT_FALSE(f.ok());
  EXPECT_NE(f.error().display.find("at most " + std::to_string(positions)), std::string::npos);

  // Ids run from 0 to 99, so 100 is the first one outside, and 1 is valid.
  std::vector<int64_t> outside{1, 100};  // vocabulary of 100
  auto o = Tensor::from_data(outside.data(), 16, {1, 2}, DType::I64);
  EXPECT_FALSE(model->text_features(*o).ok());

  auto wrong = Tensor::zeros({1, 3, 32, 32});
  auto w = model->image_features(wrong);
  ASSERT_FALSE(w.ok());
  // The message must quote the shape that was passed in.
  EXPECT_NE(w.error().display.find("[1, 3, 32, 32]"), std::string::npos);
}

TEST(ClipWeights, MismatchedOrDamagedFilesAreClearErrors) {
  // The tiny weights do not make the full-size model: the first weight that
  // does not fit is named.
  auto st = SafeTensors::open((tiny_dir() / "model.safetensors").string());
  ASSERT_TRUE(st.ok());
  auto m = ClipModel::build(*st, ClipConfig::vit_b_32());
  ASSERT_FALSE(m.ok());
  EXPECT_NE(m.error().display.find("token_embedding"), std::string::npos) << m.error().display;

  testing_support::TempDir dir;
  std::string good = testing_support::read_file(tiny_dir() / "model.safetensors");
  // A safetensors file opens with its header length as eight little-endian bytes. "short" has only
  // three bytes; "huge_header" claims 4294967295 bytes with two following; "not_json" claims four
  // and has exactly four, so its length passes and the parse fails. The explicit 8 keeps the zero
  // bytes, at which a plain C string would end. "truncated" must keep its whole header, since the
  // error expected is about tensor data.
  struct Case {
    std::string name, bytes, error_part;
  } cases[] = {
      {"short", "abc", "too short"},
      {"huge_header", std::string("\xff\xff\xff\xff\x00\x00\x00\x00", 8) + "{}", "header length"},
      {"not_json", std::string("\x04\x00\x00\x00\x00\x00\x00\x00", 8) + "{{{{", "not a JSON object"},
      {"truncated", good.substr(0, good.size() / 2), "outside the file"},
  };
  for (const auto& c : cases) {
    testing_support::write_file(dir / c.name, c.bytes);
    auto r = SafeTensors::open((dir / c.name).string());
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().display.find(c.error_part), std::string::npos) << r.error().display;
  }
  EXPECT_FALSE(SafeTensors::open((dir / "missing").string()).ok());
}

// The model stays built between calls while its weights file stays the
// same; a file replaced in the cache (renamed over, or rewritten in place)
// is built afresh.
TEST(KeptModel, AReplacedWeightsFileIsBuiltAfresh) {
  const ClipConfig cfg = config_from(Json::parse(testing_support::read_file(tiny_dir() / "expected.json"))["config"]);
  testing_support::TempDir dir;
  const auto path = dir / "model.safetensors";
  std::vector<uint32_t> ids{1, 2, 3};
  auto tokens = *Tensor::from_data(ids.data(), ids.size() * 4, {1, 3}, DType::U32);
  // Builds the answer for a seed from a separate file and without model_from_file, so nothing kept
  // can leak into it. The exact comparisons below rely on one seed giving the same weights each
  // time.
  auto fresh_text = [&](uint64_t seed) {
    const auto other = dir / ("fresh-" + std::to_string(seed));
    write_random_clip_weights(other, cfg, seed);
    auto st = SafeTensors::open(other.string());
    auto m = ClipModel::build(*st, cfg);
    return *m->text_features(tokens)->to_vec_f32();
  };
  auto kept_text = [&](const std::shared_ptr<const ClipModel>& m) { return *m->text_features(tokens)->to_vec_f32(); };

  write_random_clip_weights(path, cfg, 1);
  auto first = model_from_file(path.string(), cfg);
  ASSERT_TRUE(first.ok()) << first.error().display;
  auto again = model_from_file(path.string(), cfg);
  ASSERT_TRUE(again.ok());
  // Compares addresses. Both pointers are still held, so equal addresses mean one shared model.
  EXPECT_EQ(first->get(), again->get()) << "the same file was built twice";
  EXPECT_EQ(kept_text(*first), fresh_text(1));

  // Replaced by rename, as a download into the cache does.
  write_random_clip_weights(dir / "incoming", cfg, 2);
  std::filesystem::rename(dir / "incoming", path);
  auto renamed = model_from_file(path.string(), cfg);
  ASSERT_TRUE(renamed.ok()) << renamed.error().display;
  EXPECT_EQ(kept_text(*renamed), fresh_text(2));
  // `first` is used after its file was replaced: a holder keeps a working model with the old
  // weights. The inequality also shows that the two seeds can be told apart.
  EXPECT_NE(kept_text(*renamed), kept_text(*first));

  // Rewritten in place with other weights of the same size.
  write_random_clip_weights(path, cfg, 3);
  // The file size is unchanged here, so size alone cannot reveal the new weights.
  auto rewritten = model_from_file(path.string(), cfg);
  ASSERT_TRUE(rewritten.ok()) << rewritten.error().display;
  EXPECT_EQ(kept_text(*rewritten), fresh_text(3));

  // Gone: an error, not the model kept from before.
  std::filesystem::remove(path);
  EXPECT_FALSE(model_from_file(path.string(), cfg).ok());
}

// Random weights have no reference output, so this checks only shapes, finite values and that a
// repeated image call gives identical floats.
TEST(ClipFullSize, RandomWeightsGiveStableFiniteFeatures) {
  auto path = shared_random_vit_b_32(testing_support::binary_dir(), 11);
  auto st = SafeTensors::open(path.string());
  ASSERT_TRUE(st.ok()) << st.error().display;
  auto model = ClipModel::build(*st, ClipConfig::vit_b_32());
  ASSERT_TRUE(model.ok()) << model.error().display;

  std::vector<float> px(3 * 224 * 224);
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(-1, 1);
  for (float& v : px) v = u(rng);
  auto pixels = Tensor::from_f32(px, {1, 3, 224, 224});
  auto a = model->image_features(*pixels);
  auto b = model->image_features(*pixels);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_EQ(a->shape(), (std::vector<int64_t>{1, 512}));
  for (int i = 0; i < 512; ++i) ASSERT_TRUE(std::isfinite(a->f32()[i]));
  EXPECT_EQ(*a->to_vec_f32(), *b->to_vec_f32());

  std::vector<uint32_t> ids{49406, 320, 1929, 49407};
  auto t = Tensor::from_data(ids.data(), 16, {1, 4}, DType::U32);
  auto text = model->text_features(*t);
  ASSERT_TRUE(text.ok());
  // Four tokens still give a single row of 512, the same width as the image features.
  ASSERT_EQ(text->shape(), (std::vector<int64_t>{1, 512}));
  for (int i = 0; i < 512; ++i) ASSERT_TRUE(std::isfinite(text->f32()[i]));
}

}  // namespace
}  // namespace semantic_search
