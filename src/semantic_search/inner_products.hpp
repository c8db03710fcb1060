// Stored vectors laid out for the searches over the flat index, and their
// inner products with a query.
//
// Each product is summed strictly in order, q[0]*y[0] + q[1]*y[1] + ...,
// every product and every partial sum rounded to float on its own: that is
// how the index library's portable build adds them, so the scores, and with
// them the ranking and its ties, are the library's to the bit. The speed
// comes from the layout: blocks of 16 vectors stored dimension by dimension,
// so that the lanes of the vector unit hold 16 different vectors and every
// load is contiguous, and from several threads. The library's loop, one
// vector at a time, waits on every addition: 70 ms for 100,000 vectors of
// 512, against a few ms here.
#pragma once

#include <cstdint>
#include <vector>

namespace semantic_search {

class InterleavedVectors {
 public:
  static constexpr int64_t kBlock = 16;

  InterleavedVectors() = default;
  // `count` vectors of dimension `d`, all zero until set.
  InterleavedVectors(int64_t d, int64_t count);

  int64_t dim() const { return d_; }
  int64_t size() const { return count_; }

  // Stores vector `j` (d floats).
  void set(int64_t j, const float* v);

  // out[j] = sum over i < d of query[i] * vector j [i], for j < size(), on up
  // to `threads` threads (the caller's included) when there are enough
  // vectors to be worth it.
  void inner_products(const float* query, float* out, int threads) const;

  // The instruction set the products use: the best the processor has, or a
  // lesser one (tests compare them all); false when the processor lacks it.
  enum class Kernel { Best, Avx2, Plain };
  static bool use_kernel(Kernel k);

 private:
  void blocks(const float* query, int64_t from, int64_t to, float* out) const;

  int64_t d_ = 0;
  int64_t count_ = 0;
  std::vector<float> data_;  // block b, dimension i, lane l at (b * d + i) * 16 + l
};

}  // namespace semantic_search
