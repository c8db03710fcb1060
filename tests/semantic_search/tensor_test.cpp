// Tensor operations that the preprocessing and the stored embeddings rely on.
#include <gtest/gtest.h>

#include "semantic_search/tensor.hpp"

namespace semantic_search {
namespace {

// Runs one small byte tensor through the chain that turns interleaved pixels into planar floats:
// permute, conversion to f32, scaling and stacking, with each result checked before it is
// dereferenced. Bad shapes, axes and types must come back as failed results. A second test pins
// the exact text of a printed tensor.
TEST(Tensor, PermuteConvertAffineStackReshape) {
  // [2 rows, 3 columns, 2 channels] of bytes -> [channel, row, column]
  std::vector<uint8_t> px{0, 255, 1, 254, 2, 253, 3, 252, 4, 251, 5, 250};
  auto t = Tensor::from_data(px.data(), px.size(), {2, 3, 2}, DType::U8);
  ASSERT_TRUE(t.ok());
  auto p = t->permute({2, 0, 1});
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->shape(), (std::vector<int64_t>{2, 2, 3}));
  auto f = p->to_f32();
  ASSERT_TRUE(f.ok());
  auto a = f->affine(2.0 / 255.0, -1.0);
  ASSERT_TRUE(a.ok());
  auto v = *a->to_vec_f32();
  std::vector<uint8_t> want_bytes{0, 1, 2, 3, 4, 5, 255, 254, 253, 252, 251, 250};
  for (std::size_t i = 0; i < v.size(); ++i) EXPECT_FLOAT_EQ(v[i], float(want_bytes[i] * (2.0 / 255.0) - 1.0));
  EXPECT_FLOAT_EQ(v[6], 1.0f);

  auto s = Tensor::stack({*a, *a});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->shape(), (std::vector<int64_t>{2, 2, 2, 3}));
  EXPECT_TRUE(s->reshape({24}).ok());
  EXPECT_FALSE(s->reshape({25}).ok());
  EXPECT_FALSE(t->affine(1, 0).ok());  // not f32
  // Axis 0 is named twice and axis 2 not at all, so this is no permutation.
  EXPECT_FALSE(t->permute({0, 0, 1}).ok());
  EXPECT_FALSE(Tensor::stack({*a, *t}).ok());
  // The shape needs 2 * 3 * 3 = 18 bytes and the buffer holds 12.
  EXPECT_FALSE(Tensor::from_data(px.data(), px.size(), {2, 3, 3}, DType::U8).ok());
}

TEST(Tensor, TextRendering) {
  auto t = Tensor::from_f32({0.5f, -1.0f, 0.1f}, {1, 3});
  EXPECT_EQ(t->to_string(), "[[0.5, -1, 0.100000001]]\nTensor[[1, 3], f32]");
}

}  // namespace
}  // namespace semantic_search
