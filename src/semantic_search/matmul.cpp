#include "semantic_search/matmul.hpp"

#include <cblas.h>
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace semantic_search {

namespace {

bool cpu_has_avx512() {
  static const bool has = __builtin_cpu_supports("avx512f");
  return has;
}

std::atomic<bool> own_kernels{true};
std::atomic<int> threads_wanted{1};

constexpr int kPrefetchRows = 4;

// The sum of the 16 lanes, added in the order _mm512_reduce_add_ps adds
// them (halves, quarters, then pairs), so the result is the same to the
// bit. GCC 12's own form warns (-Wuninitialized, wrongly) about the
// undefined value its half extraction starts from; the zero-masked
// extraction starts from zeros.
__attribute__((target("avx512f"))) inline float sum_lanes(__m512 v) {
  const __m512d d = _mm512_castps_pd(v);
  const __m256 halves = _mm256_add_ps(_mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xFF, d, 1)),
                                      _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xFF, d, 0)));
  const __m128 quarters = _mm_add_ps(_mm256_extractf128_ps(halves, 1), _mm256_extractf128_ps(halves, 0));
  alignas(16) float q[4];
  _mm_store_ps(q, quarters);
  return (q[0] + q[2]) + (q[1] + q[3]);
}

// A register tile of MR rows of x against NR rows of w, over the whole
// length `in`: MR x NR sums of products kept in 16-float lanes, added up
// across the lanes at the end.
template <int MR, int NR>
__attribute__((target("avx512f"))) void tile(const float* x, int64_t ldx, const float* w, int64_t ldw, int64_t in,
                                             float* y, int64_t ldy, bool accumulate, const float* prefetch) {
  __m512 c[MR][NR];
#pragma GCC unroll 8
  for (int i = 0; i < MR; ++i)
#pragma GCC unroll 8
    for (int j = 0; j < NR; ++j) c[i][j] = _mm512_setzero_ps();
  int64_t k = 0;
  for (; k + 16 <= in; k += 16) {
    __m512 b[NR];
#pragma GCC unroll 8
    for (int j = 0; j < NR; ++j) b[j] = _mm512_loadu_ps(w + j * ldw + k);
    if (prefetch) {
#pragma GCC unroll 8
      for (int j = 0; j < kPrefetchRows; ++j)
        _mm_prefetch(reinterpret_cast<const char*>(prefetch + j * ldw + k), _MM_HINT_T1);
    }
#pragma GCC unroll 8
    for (int i = 0; i < MR; ++i) {
      const __m512 a = _mm512_loadu_ps(x + i * ldx + k);
#pragma GCC unroll 8
      for (int j = 0; j < NR; ++j) c[i][j] = _mm512_fmadd_ps(a, b[j], c[i][j]);
    }
  }
  if (k < in) {
    const __mmask16 m = static_cast<__mmask16>((1u << (in - k)) - 1u);
    __m512 b[NR];
#pragma GCC unroll 8
    for (int j = 0; j < NR; ++j) b[j] = _mm512_maskz_loadu_ps(m, w + j * ldw + k);
#pragma GCC unroll 8
    for (int i = 0; i < MR; ++i) {
      const __m512 a = _mm512_maskz_loadu_ps(m, x + i * ldx + k);
#pragma GCC unroll 8
      for (int j = 0; j < NR; ++j) c[i][j] = _mm512_fmadd_ps(a, b[j], c[i][j]);
    }
  }
#pragma GCC unroll 8
  for (int i = 0; i < MR; ++i)
#pragma GCC unroll 8
    for (int j = 0; j < NR; ++j) {
      const float s = sum_lanes(c[i][j]);
      float* dst = y + i * ldy + j;
      *dst = accumulate ? *dst + s : s;
    }
}

constexpr int kMR = 6;
constexpr int kNR = 4;

using TileFn = void (*)(const float*, int64_t, const float*, int64_t, int64_t, float*, int64_t, bool, const float*);

template <int MR>
TileFn tile_for_cols(int nr) {
  switch (nr) {
    case 1: return &tile<MR, 1>;
    case 2: return &tile<MR, 2>;
    case 3: return &tile<MR, 3>;
    default: return &tile<MR, 4>;
  }
}

TileFn tile_for(int mr, int nr) {
  switch (mr) {
    case 1: return tile_for_cols<1>(nr);
    case 2: return tile_for_cols<2>(nr);
    case 3: return tile_for_cols<3>(nr);
    case 4: return tile_for_cols<4>(nr);
    case 5: return tile_for_cols<5>(nr);
    default: return tile_for_cols<6>(nr);
  }
}

// Output columns [o0, o1) for every row: each group of NR rows of w stays
// in the nearest cache while every row of x passes it, a slice of at most
// kBlockIn values at a time (longer rows of x and w together would not fit
// that cache; the slices' sums are added up in y).
constexpr int64_t kBlockIn = 1024;

void columns(const float* x, int64_t rows, int64_t ldx, const float* w, int64_t ldw, int64_t o0, int64_t o1, int64_t in,
             float* y, int64_t ldy, bool accumulate) {
  for (int64_t o = o0; o < o1; o += kNR) {
    const int nr = static_cast<int>(std::min<int64_t>(kNR, o1 - o));
    for (int64_t k = 0; k < in; k += kBlockIn) {
      const int64_t len = std::min(kBlockIn, in - k);
      for (int64_t r = 0; r < rows; r += kMR) {
        const int mr = static_cast<int>(std::min<int64_t>(kMR, rows - r));
        const float* next = r == 0 && o + 2 * kNR <= o1 ? w + (o + kNR) * ldw + k : nullptr;
        tile_for(mr, nr)(x + r * ldx + k, ldx, w + o * ldw + k, ldw, len, y + r * ldy + o, ldy, accumulate || k > 0,
                         next);
      }
    }
  }
}

// Workers that take parts of one product at a time; the caller works too
// and returns once every part is done, without waiting for a worker that
// has not woken yet (on a busy machine that can take milliseconds): such a
// worker finds no part left. One product at a time uses the workers: a
// caller that finds them busy (a model call on another thread) does its
// product alone.
class Pool {
 public:
  ~Pool() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    start_.notify_all();
    for (auto& t : threads_) t.join();
  }

  void run(int threads, int64_t parts, const std::function<void(int64_t)>& part) {
    std::unique_lock busy(run_mu_, std::try_to_lock);
    if (threads <= 1 || parts <= 1 || !busy.owns_lock()) {
      for (int64_t p = 0; p < parts; ++p) part(p);
      return;
    }
    auto job = std::make_shared<Job>();
    job->part = &part;
    job->parts = parts;
    const auto helpers = static_cast<std::size_t>(std::min<int64_t>(threads - 1, parts - 1));
    {
      std::lock_guard lock(mu_);
      while (threads_.size() < helpers) threads_.emplace_back([this] { work(); });
      job_ = job;
      ++generation_;
    }
    start_.notify_all();
    take_parts(*job);
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return job->done.load() == parts; });
    job_.reset();
  }

 private:
  struct Job {
    const std::function<void(int64_t)>* part = nullptr;
    int64_t parts = 0;
    std::atomic<int64_t> next{0};
    std::atomic<int64_t> done{0};
  };

  void take_parts(Job& job) {
    for (int64_t p; (p = job.next.fetch_add(1)) < job.parts;) {
      (*job.part)(p);
      if (job.done.fetch_add(1) + 1 == job.parts) {
        std::lock_guard lock(mu_);
        done_.notify_all();
      }
    }
  }
  void work() {
    uint64_t seen = 0;
    std::unique_lock lock(mu_);
    for (;;) {
      start_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      std::shared_ptr<Job> job = job_;
      if (!job) continue;
      lock.unlock();
      take_parts(*job);
      lock.lock();
    }
  }

  std::mutex run_mu_;
  std::mutex mu_;
  std::condition_variable start_, done_;
  std::vector<std::thread> threads_;
  std::shared_ptr<Job> job_;
  uint64_t generation_ = 0;
  bool stop_ = false;
};

Pool& pool() {
  static Pool p;
  return p;
}

void blas(const float* x, int64_t rows, int64_t ldx, const float* w, int64_t ldw, int64_t out, int64_t in, float* y,
          int64_t ldy, bool accumulate) {
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(rows), static_cast<int>(out),
              static_cast<int>(in), 1.0f, x, static_cast<int>(ldx), w, static_cast<int>(ldw), accumulate ? 1.0f : 0.0f,
              y, static_cast<int>(ldy));
}

}  // namespace

void set_compute_threads(int threads) {
  threads = std::max(1, threads);
  threads_wanted.store(threads);
  openblas_set_num_threads(threads);
}

int compute_threads() { return threads_wanted.load(); }

bool own_matmul_kernels() { return own_kernels.load() && cpu_has_avx512(); }
void use_own_matmul_kernels(bool on) { own_kernels.store(on); }

void matmul_wt(const float* x, int64_t rows, int64_t ldx, const float* w, int64_t ldw, int64_t out, int64_t in,
               float* y, int64_t ldy, bool accumulate) {
  if (rows <= 0 || out <= 0) return;
  if (in <= 0) {
    if (!accumulate)
      for (int64_t r = 0; r < rows; ++r) std::fill(y + r * ldy, y + r * ldy + out, 0.0f);
    return;
  }
  if (!own_matmul_kernels()) return blas(x, rows, ldx, w, ldw, out, in, y, ldy, accumulate);
  // Parts of 64 output columns; a small product is not worth a hand-over.
  constexpr int64_t kPartCols = 64;
  const int64_t parts = (out + kPartCols - 1) / kPartCols;
  const bool small = rows * out * in < (int64_t{1} << 20);
  pool().run(small ? 1 : compute_threads(), parts, [&](int64_t p) {
    const int64_t o0 = p * kPartCols, o1 = std::min(out, o0 + kPartCols);
    columns(x, rows, ldx, w, ldw, o0, o1, in, y, ldy, accumulate);
  });
}

}  // namespace semantic_search
