// The model's matrix products with the weights as they are stored
// ([out, in], row-major): y = x * w^T. On processors with AVX-512 they run
// in kernels of our own that read the mapped weights in place (no packing
// of the weights per call) and split the output columns over a small pool
// of threads; elsewhere they go to BLAS (cblas_sgemm).
#pragma once

#include <cstdint>

namespace semantic_search {

// y[r * ldy + o] = sum_i x[r * ldx + i] * w[o * ldw + i] for r < rows,
// o < out, i < in; added to what y holds when `accumulate`.
void matmul_wt(const float* x, int64_t rows, int64_t ldx, const float* w, int64_t ldw, int64_t out, int64_t in,
               float* y, int64_t ldy, bool accumulate);

// The threads the products run on (the caller's included), at least 1.
// Set once from OPENBLAS_NUM_THREADS (or GOTO_/OMP_NUM_THREADS) when given,
// else two (see clip.cpp); also sets OpenBLAS's own thread count.
void set_compute_threads(int threads);
int compute_threads();

// Whether the products run in our own kernels (false: BLAS). Tests switch
// to BLAS to compare the two; a processor without AVX-512 always uses BLAS.
bool own_matmul_kernels();
void use_own_matmul_kernels(bool on);

}  // namespace semantic_search
