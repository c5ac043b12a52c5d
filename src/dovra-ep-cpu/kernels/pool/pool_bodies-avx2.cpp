// AVX2 bodies of the pooling rows. They reduce eight outputs at once, each
// in the tap order the scalar bodies in pool_bodies.cpp use, so the two
// agree bit for bit.
#include <immintrin.h>

#include <algorithm>
#include <limits>

#include "dovra-ep-cpu/kernels/pool/pool.hpp"

namespace dovra::ep_cpu::pool {

#define DOVRA_AVX2 __attribute__((target("avx2,fma")))

namespace {

DOVRA_AVX2 inline __m256 load_even(const float* src) {
  __m256 a = _mm256_loadu_ps(src), b = _mm256_loadu_ps(src + 8);
  __m256 even = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
  return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(even), _MM_SHUFFLE(3, 1, 2, 0)));
}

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

template <int Stride>
DOVRA_AVX2 inline __m256 load_taps(const float* p) {
  if constexpr (Stride == 1) return _mm256_loadu_ps(p);
  else return load_even(p);
}

// Blocks of 8 outputs whose every tap lies inside the row, one accumulator
// per block, taps in the scalar order.
template <class Op, int Stride, int Blocks>
DOVRA_AVX2 inline void window_blocks(const float* const* in, uint64_t rows, uint64_t kw,
                                     uint64_t dilation, int64_t first, float* y) {
  __m256 acc[Blocks];
  for (int b = 0; b < Blocks; ++b) acc[b] = Op::init();
  for (uint64_t k = 0; k < rows; ++k) {
    const float* row = in[k] + first;
    for (uint64_t j = 0; j < kw; ++j) {
      const float* p = row + j * dilation;
#pragma GCC unroll 4
      for (int b = 0; b < Blocks; ++b) acc[b] = Op::vec(load_taps<Stride>(p + b * 8 * Stride), acc[b]);
    }
  }
#pragma GCC unroll 4
  for (int b = 0; b < Blocks; ++b) _mm256_storeu_ps(y + 8 * b, acc[b]);
}

// Outputs [o, end) through the vector blocks, then (when the range holds
// one) a block ending at `end` that recomputes a few outputs with the same
// bits. Stride 2 stops where a block's loads would pass x_end.
template <class Op, int Stride>
DOVRA_AVX2 uint64_t window_interior(const PoolRow& r, uint64_t o, uint64_t end, float* y) {
  const float* const* in = r.in;
  const uint64_t rows = r.rows, kw = r.kw, dilation = r.dilation;
  const int64_t pad = r.pad;
  const int64_t reach = static_cast<int64_t>((kw - 1) * dilation) + 8 * Stride;
  const float* last_row = in[rows - 1];
  auto fits = [&](uint64_t at, int blocks) {
    if (at + 8 * blocks > end) return false;
    if (Stride == 1) return true;  // the interior reads inside the row
    return last_row + static_cast<int64_t>(at) * Stride - pad + reach + 8 * Stride * (blocks - 1) <= r.x_end;
  };
  auto first = [&](uint64_t at) { return static_cast<int64_t>(at) * Stride - pad; };
  const uint64_t start = o;
  for (; fits(o, 4); o += 32) window_blocks<Op, Stride, 4>(in, rows, kw, dilation, first(o), y + o);
  if (fits(o, 2)) {
    window_blocks<Op, Stride, 2>(in, rows, kw, dilation, first(o), y + o);
    o += 16;
  }
  for (; fits(o, 1); o += 8) window_blocks<Op, Stride, 1>(in, rows, kw, dilation, first(o), y + o);
  if (o < end && end >= start + 8 && fits(end - 8, 1)) {
    window_blocks<Op, Stride, 1>(in, rows, kw, dilation, first(end - 8), y + end - 8);
    o = end;
  }
  return o;
}

template <class Op>
DOVRA_AVX2 void window_row(const PoolRow& r, float* y) {
  // Outputs [lo, hi) read every tap inside the row.
  const int64_t s = static_cast<int64_t>(r.stride), span = static_cast<int64_t>((r.kw - 1) * r.dilation);
  const int64_t n = static_cast<int64_t>(r.out_w);
  int64_t lo = r.pad <= 0 ? 0 : (r.pad + s - 1) / s;
  int64_t hi = r.width - 1 - span + r.pad < 0 ? 0 : (r.width - 1 - span + r.pad) / s + 1;
  lo = std::min(lo, n);
  hi = std::clamp(hi, lo, n);
  uint64_t o = 0;
  for (; o < static_cast<uint64_t>(lo); ++o) y[o] = pool_row_output(r, o, Op::kMax);
  if (r.rows > 0 && r.stride == 1) o = window_interior<Op, 1>(r, o, static_cast<uint64_t>(hi), y);
  if (r.rows > 0 && r.stride == 2) o = window_interior<Op, 2>(r, o, static_cast<uint64_t>(hi), y);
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

}  // namespace dovra::ep_cpu::pool
