// The model's matrix products: our kernels and the BLAS path against a plain
// sum in double precision, over shapes that leave partial register tiles,
// partial 16-float lanes and partial slices, with row strides wider than
// the rows, with and without adding to y, on one thread and on several,
// and from two callers at once.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include "semantic_search/matmul.hpp"

namespace semantic_search {
namespace {

struct Shape {
  int64_t rows, out, in;
};

struct Product {
  Shape s;
  int64_t ldx, ldw, ldy;
  std::vector<float> x, w, y0;
  explicit Product(Shape shape, unsigned seed) : s(shape), ldx(shape.in + 3), ldw(shape.in + 5), ldy(shape.out + 2) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1, 1);
    x.resize(s.rows * ldx);
    w.resize(s.out * ldw);
    y0.resize(s.rows * ldy);
    for (float& v : x) v = u(rng);
    for (float& v : w) v = u(rng);
    for (float& v : y0) v = u(rng);
  }
  // y as the product must leave it; the padding between rows stays y0's.
  std::vector<double> expected(bool accumulate) const {
    std::vector<double> e(y0.begin(), y0.end());
    for (int64_t r = 0; r < s.rows; ++r)
      for (int64_t o = 0; o < s.out; ++o) {
        double sum = accumulate ? y0[r * ldy + o] : 0.0;
        for (int64_t i = 0; i < s.in; ++i) sum += double(x[r * ldx + i]) * w[o * ldw + i];
        e[r * ldy + o] = sum;
      }
    return e;
  }
  std::vector<float> run(bool accumulate) const {
    std::vector<float> y = y0;
    matmul_wt(x.data(), s.rows, ldx, w.data(), ldw, s.out, s.in, y.data(), ldy, accumulate);
    return y;
  }
};

void expect_near(const std::vector<float>& got, const std::vector<double>& want, int64_t in, const std::string& what) {
  ASSERT_EQ(got.size(), want.size());
  const double tol = 1e-5 * std::sqrt(double(in) + 1) + 1e-6;
  int bad = 0;
  for (std::size_t k = 0; k < got.size() && bad < 5; ++k)
    if (!(std::fabs(got[k] - want[k]) <= tol * (1 + std::fabs(want[k])))) {
      ADD_FAILURE() << what << ": at " << k << " got " << got[k] << ", want " << want[k];
      ++bad;
    }
}

class Matmul : public ::testing::Test {
 protected:
  void TearDown() override {
    use_own_matmul_kernels(true);
    set_compute_threads(1);
  }
};

TEST_F(Matmul, MatchesAPlainSumOnEveryPath) {
  const Shape shapes[] = {{1, 1, 1}, {7, 5, 17}, {6, 4, 16}, {50, 70, 768}, {13, 129, 3000}, {3, 300, 2050}};
  for (bool own : {true, false}) {
    use_own_matmul_kernels(own);
    for (int threads : {1, 3}) {
      set_compute_threads(threads);
      unsigned seed = 1;
      for (const Shape& s : shapes) {
        Product p(s, seed++);
        for (bool accumulate : {false, true}) {
          std::string what = std::string(own ? "own" : "blas") + " threads " + std::to_string(threads) + " shape " +
                             std::to_string(s.rows) + "x" + std::to_string(s.out) + "x" + std::to_string(s.in) +
                             (accumulate ? " adding" : "");
          expect_near(p.run(accumulate), p.expected(accumulate), s.in, what);
        }
      }
    }
  }
}

TEST_F(Matmul, EmptyLengthClearsOrKeepsY) {
  std::vector<float> y{1, 2, 3, 4};
  float x = 0, w = 0;
  matmul_wt(&x, 2, 1, &w, 1, 2, 0, y.data(), 2, true);
  EXPECT_EQ(y, (std::vector<float>{1, 2, 3, 4}));
  matmul_wt(&x, 2, 1, &w, 1, 2, 0, y.data(), 2, false);
  EXPECT_EQ(y, (std::vector<float>{0, 0, 0, 0}));
}

// Two model calls at once (a search beside an indexing run): one of them
// gets the worker threads, the other works alone; both are right.
TEST_F(Matmul, TwoCallersAtOnce) {
  set_compute_threads(3);
  Product a({50, 300, 768}, 7), b({20, 200, 512}, 8);
  const auto want_a = a.expected(false), want_b = b.expected(true);
  std::vector<float> got_a, got_b;
  std::thread other([&] {
    for (int k = 0; k < 20; ++k) got_b = b.run(true);
  });
  for (int k = 0; k < 20; ++k) got_a = a.run(false);
  other.join();
  expect_near(got_a, want_a, 768, "first caller");
  expect_near(got_b, want_b, 512, "second caller");
}

}  // namespace
}  // namespace semantic_search
