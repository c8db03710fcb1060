/*
 * Scores one query against stored vectors sixteen at a time. Storing a vector spreads it over one
 * lane of its block; a query then runs over whole blocks, divided among threads, through a kernel
 * held in one process-wide atomic pointer. Each kernel does a separate multiply and add per
 * dimension, in the same order. Because threads split the work at block boundaries, no two of them
 * write the same element of the output.
 */
#include "semantic_search/inner_products.hpp"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <thread>

// Built with -ffp-contract=off (see CMakeLists.txt): a product and the sum
// it goes into must not fuse into one rounding.

namespace semantic_search {

namespace {

constexpr int64_t kLanes = InterleavedVectors::kBlock;

// Row i of a block holds dimension i of 16 vectors, so query[i] is broadcast and each lane sums
// its own vector. Loads are unaligned because std::vector promises no 64-byte alignment.
__attribute__((target("avx512f"))) void block_avx512(const float* query, const float* block, int64_t d, float* out) {
  __m512 acc = _mm512_setzero_ps();
  for (int64_t i = 0; i < d; ++i)
    acc = _mm512_add_ps(acc, _mm512_mul_ps(_mm512_set1_ps(query[i]), _mm512_loadu_ps(block + i * kLanes)));
  _mm512_storeu_ps(out, acc);
}

__attribute__((target("avx2"))) void block_avx2(const float* query, const float* block, int64_t d, float* out) {
  __m256 lo = _mm256_setzero_ps(), hi = _mm256_setzero_ps();
  for (int64_t i = 0; i < d; ++i) {
    const __m256 q = _mm256_set1_ps(query[i]);
    lo = _mm256_add_ps(lo, _mm256_mul_ps(q, _mm256_loadu_ps(block + i * kLanes)));
    hi = _mm256_add_ps(hi, _mm256_mul_ps(q, _mm256_loadu_ps(block + i * kLanes + 8)));
  }
  _mm256_storeu_ps(out, lo);
  _mm256_storeu_ps(out + 8, hi);
}

void block_plain(const float* query, const float* block, int64_t d, float* out) {
  float acc[kLanes] = {};
  for (int64_t i = 0; i < d; ++i)
    for (int64_t l = 0; l < kLanes; ++l) acc[l] += query[i] * block[i * kLanes + l];
  std::copy(acc, acc + kLanes, out);
}

using BlockKernel = void (*)(const float*, const float*, int64_t, float*);

// The widest set is tested first, since a processor with AVX-512 has AVX2 as well.
BlockKernel best_kernel() {
  if (__builtin_cpu_supports("avx512f")) return block_avx512;
  if (__builtin_cpu_supports("avx2")) return block_avx2;
  return block_plain;
}

std::atomic<BlockKernel> kernel{best_kernel()};

}  // namespace

bool InterleavedVectors::use_kernel(Kernel k) {
  switch (k) {
    case Kernel::Best: kernel = best_kernel(); return true;
    case Kernel::Avx2:
      if (!__builtin_cpu_supports("avx2")) return false;
      kernel = block_avx2;
      return true;
    case Kernel::Plain: kernel = block_plain; return true;
  }
  return false;
}

// Rounds up to whole blocks: 20 vectors take 2 blocks, and the 12 spare lanes stay zero.
InterleavedVectors::InterleavedVectors(int64_t d, int64_t count)
    : d_(d), count_(count), data_(static_cast<std::size_t>((count + kLanes - 1) / kLanes * d * kLanes), 0.0f) {}

void InterleavedVectors::set(int64_t j, const float* v) {
  // With d = 512, vector 20 goes to block 1, lane 4: it starts at 1 * 512 * 16 + 4 = 8196 and
  // continues every 16 floats.
  float* block = data_.data() + (j / kLanes) * d_ * kLanes + j % kLanes;
  for (int64_t i = 0; i < d_; ++i) block[i * kLanes] = v[i];
}

void InterleavedVectors::blocks(const float* query, int64_t from, int64_t to, float* out) const {
  // Read once, so a use_kernel call meanwhile cannot mix kernels within this range.
  const BlockKernel run = kernel.load(std::memory_order_relaxed);
  float last[kLanes];
  for (int64_t b = from; b < to; ++b) {
    const float* block = data_.data() + b * d_ * kLanes;
    const int64_t first = b * kLanes;
    if (first + kLanes <= count_) {
      run(query, block, d_, out + first);
    } else {
      // A kernel writes 16 floats, more than out has left here; for 20 vectors only 4 are copied.
      run(query, block, d_, last);
      std::copy(last, last + (count_ - first), out + first);
    }
  }
}

void InterleavedVectors::inner_products(const float* query, float* out, int threads) const {
  const int64_t nblocks = (count_ + kLanes - 1) / kLanes;
  // Below some 8 MB of vectors a thread costs more than it saves.
  constexpr int64_t kBlocksPerThread = 256;
  const int64_t parts = std::clamp<int64_t>(nblocks / kBlocksPerThread, 1, std::max(1, threads));
  const int64_t step = (nblocks + parts - 1) / parts;
  std::vector<std::thread> helpers;
  for (int64_t p = 1; p < parts; ++p) {
    // 1000 blocks in 3 parts give a step of 334: 0-334, 334-668 and 668-1000.
    const int64_t from = std::min(nblocks, p * step), to = std::min(nblocks, from + step);
    if (from >= to) continue;
    auto part = [=, this] { blocks(query, from, to, out); };
    try {
      helpers.emplace_back(part);
    } catch (...) {
      part();  // no thread to be had: this one does the part
    }
  }
  blocks(query, 0, std::min(nblocks, step), out);
  for (auto& t : helpers) t.join();
}

}  // namespace semantic_search
