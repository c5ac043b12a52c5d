// AVX2 bodies of the pooling rows. They reduce eight outputs at once, each
// in the tap order the scalar bodies in pool_bodies.cpp use, so the two
// agree bit for bit.
#include <immintrin.h>

#include <algorithm>
#include <limits>

#include "dovra-ep-cpu/kernels/pool/pool.hpp"
#include "dovra-ep-cpu/kernels/window/row_blocks.hpp"

namespace dovra::ep_cpu::pool {

#define DOVRA_AVX2 __attribute__((target("avx2,fma")))

namespace {

using window::load_taps;

// max(v, a) is v > a ? v : a: a NaN tap never replaces the value held.
struct MaxTap {
  DOVRA_AVX2 static __m256 vec(__m256 v, __m256 a) { return _mm256_max_ps(v, a); }
  DOVRA_AVX2 static __m256 init() { return _mm256_set1_ps(-std::numeric_limits<float>::infinity()); }
  static constexpr bool kMax = true;
};
struct SumTap {
  DOVRA_AVX2 static __m256 vec(__m256 v, __m256 a) { return _mm256_add_ps(a, v); }
  DOVRA_AVX2 static __m256 init() { return _mm256_setzero_ps(); }
  static constexpr bool kMax = false;
};

// Blocks of 8 outputs whose every tap lies inside the row, one accumulator
// per block, taps in the scalar order.
template <class Op, int Stride>
struct WindowBlocks {
  const PoolRow& r;
  float* y;
  uint64_t span;
  DOVRA_AVX2 bool fits(uint64_t at, int blocks) const {
    return window::loads_fit<Stride>(r.in[r.rows - 1], at, r.pad, span, blocks, r.x_end);
  }
  template <int Blocks>
  DOVRA_AVX2 void run(uint64_t at) const {
    __m256 acc[Blocks];
    for (int b = 0; b < Blocks; ++b) acc[b] = Op::init();
    const int64_t first = static_cast<int64_t>(at) * Stride - r.pad;
    for (uint64_t k = 0; k < r.rows; ++k) {
      const float* row = r.in[k] + first;
      for (uint64_t j = 0; j < r.kw; ++j) {
        const float* p = row + j * r.dilation;
#pragma GCC unroll 4
        for (int b = 0; b < Blocks; ++b) acc[b] = Op::vec(load_taps<Stride>(p + b * 8 * Stride), acc[b]);
      }
    }
#pragma GCC unroll 4
    for (int b = 0; b < Blocks; ++b) _mm256_storeu_ps(y + at + 8 * b, acc[b]);
  }
};

template <class Op>
DOVRA_AVX2 void window_row(const PoolRow& r, float* y) {
  const auto [lo, hi] = window::inside_outputs(r.out_w, r.stride, r.kw, r.dilation, r.pad, r.width);
  const uint64_t span = (r.kw - 1) * r.dilation;
  uint64_t o = 0;
  for (; o < lo; ++o) y[o] = pool_row_output(r, o, Op::kMax);
  if (r.rows > 0 && r.stride == 1) o = window::cover_with_blocks(WindowBlocks<Op, 1>{r, y, span}, o, hi);
  if (r.rows > 0 && r.stride == 2) o = window::cover_with_blocks(WindowBlocks<Op, 2>{r, y, span}, o, hi);
  for (; o < r.out_w; ++o) y[o] = pool_row_output(r, o, Op::kMax);
}

}  // namespace

DOVRA_AVX2 void f32_pool_max_row__avx2(const PoolRow& row, float* y) { window_row<MaxTap>(row, y); }

DOVRA_AVX2 void f32_pool_sum_row__avx2(const PoolRow& row, float* y) { window_row<SumTap>(row, y); }

DOVRA_AVX2 float f32_pool_max_plane__avx2(const float* x, uint64_t n) {
  const float neg_inf = -std::numeric_limits<float>::infinity();
  __m256 best = _mm256_set1_ps(neg_inf);
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) best = _mm256_max_ps(_mm256_loadu_ps(x + i), best);
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, best);
  float r = neg_inf;
  for (float l : lanes) r = l > r ? l : r;
  for (; i < n; ++i) r = x[i] > r ? x[i] : r;
  return r;
}

// Eight consecutive elements of eight planes, transposed: lane p of
// column[i] is plane p's element i.
DOVRA_AVX2 inline void transpose8(__m256 r[8]) {
  __m256 t[8], u[8];
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
    t[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
  }
  for (int i = 0; i < 8; i += 4) {
    u[i] = _mm256_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(1, 0, 1, 0));
    u[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(3, 2, 3, 2));
    u[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(1, 0, 1, 0));
    u[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(3, 2, 3, 2));
  }
  for (int i = 0; i < 4; ++i) {
    r[i] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x20);
    r[i + 4] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x31);
  }
}

DOVRA_AVX2 void f32_pool_mean8__avx2(const float* x, uint64_t size, float* y) {
  __m256 acc = _mm256_setzero_ps();
  uint64_t i = 0;
  for (; i + 8 <= size; i += 8) {
    __m256 r[8];
    for (int p = 0; p < 8; ++p) r[p] = _mm256_loadu_ps(x + p * size + i);
    transpose8(r);
    for (int e = 0; e < 8; ++e) acc = _mm256_add_ps(acc, r[e]);  // index order per plane
  }
  alignas(32) float sums[8];
  _mm256_store_ps(sums, acc);
  for (; i < size; ++i)
    for (uint64_t p = 0; p < 8; ++p) sums[p] += x[p * size + i];
  const __m256 n = _mm256_set1_ps(static_cast<float>(size));
  _mm256_storeu_ps(y, _mm256_div_ps(_mm256_load_ps(sums), n));
}

}  // namespace dovra::ep_cpu::pool
