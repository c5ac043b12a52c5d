// AVX2 bodies of the float reductions. Each output position still folds its
// elements one at a time in increasing input order:
// - rows (a reduced last axis): eight rows per group, one row per lane;
//   eight elements of each row are loaded and transposed so every step takes
//   the next element of all eight rows. Two groups run side by side to hide
//   the step latency.
// - lanes (a kept last axis): eight neighbouring output positions per
//   instruction, each taking its next element.
// The vector steps round exactly as the scalar steps (no fused multiply-add;
// Max and Min pick the same operand, NaN payload included).
#include <immintrin.h>

#include "dovra-ep-cpu/kernels/reduce/reduce.hpp"
#include "dovra-ep-cpu/kernels/reduce/reduce_steps.hpp"
#include "dovra-ep-cpu/kernels/reduce/rows8-avx2.hpp"
#include "dovra-support/panic.hpp"

namespace dovra::ep_cpu {

#define DOVRA_AVX2 __attribute__((target("avx2,fma")))

namespace {

using reduce_detail::FloatStep;

template <ReduceKind K>
DOVRA_AVX2 inline __m256 vstep(__m256 a, __m256 x) {
  if constexpr (K == ReduceKind::SumSquare || K == ReduceKind::L2) {
    return _mm256_add_ps(a, _mm256_mul_ps(x, x));
  } else if constexpr (K == ReduceKind::L1) {
    return _mm256_add_ps(a, _mm256_andnot_ps(_mm256_set1_ps(-0.0f), x));
  } else if constexpr (K == ReduceKind::Prod) {
    return _mm256_mul_ps(a, x);
  } else if constexpr (K == ReduceKind::Max || K == ReduceKind::Min) {
    constexpr int kKeep = K == ReduceKind::Max ? _CMP_GT_OQ : _CMP_LT_OQ;
    __m256 r = _mm256_blendv_ps(x, a, _mm256_cmp_ps(a, x, kKeep));
    r = _mm256_blendv_ps(r, x, _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
    return _mm256_blendv_ps(r, a, _mm256_cmp_ps(a, a, _CMP_UNORD_Q));
  } else {
    return _mm256_add_ps(a, x);  // Sum, LogSum, Mean
  }
}

// G groups of eight rows (row pointers p[0 .. 8G)) folded onto acc[0 .. 8G).
template <ReduceKind K, int G>
DOVRA_AVX2 void rows_groups(const float* const* p, uint64_t len, float* acc) {
  const uint64_t n8 = len / 8 * 8;
  __m256 v[G];
  #pragma GCC unroll 8
  for (int g = 0; g < G; ++g) v[g] = _mm256_loadu_ps(acc + 8 * g);
  for (uint64_t j = 0; j < n8; j += 8) {
    #pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
      __m256 c[8];
      rows8::load_columns(p + 8 * g, j, c);
      #pragma GCC unroll 8
      for (int k = 0; k < 8; ++k) v[g] = vstep<K>(v[g], c[k]);
    }
  }
  #pragma GCC unroll 8
  for (int g = 0; g < G; ++g) _mm256_storeu_ps(acc + 8 * g, v[g]);
  for (int l = 0; l < 8 * G; ++l)
    for (uint64_t j = n8; j < len; ++j) acc[l] = FloatStep<float, K>::step(acc[l], p[l][j]);
}

template <ReduceKind K>
DOVRA_AVX2 void rows_kind(const float* x, uint64_t rows, uint64_t len, float* acc) {
  const float* p[16];
  uint64_t k = 0;
  for (; k + 16 <= rows; k += 16) {
    for (int l = 0; l < 16; ++l) p[l] = x + (k + l) * len;
    rows_groups<K, 2>(p, len, acc + k);
  }
  // The last rows, the group padded with copies of its last row whose
  // results are dropped.
  for (; k < rows; k += 8) {
    uint64_t live = rows - k < 8 ? rows - k : 8;
    float a[8];
    for (uint64_t l = 0; l < 8; ++l) {
      uint64_t r = l < live ? l : live - 1;
      p[l] = x + (k + r) * len;
      a[l] = acc[k + r];
    }
    rows_groups<K, 1>(p, len, a);
    for (uint64_t l = 0; l < live; ++l) acc[k + l] = a[l];
  }
}

template <ReduceKind K>
DOVRA_AVX2 void lanes_kind(const float* x, uint64_t n, float* acc) {
  uint64_t j = 0;
  for (; j + 8 <= n; j += 8)
    _mm256_storeu_ps(acc + j, vstep<K>(_mm256_loadu_ps(acc + j), _mm256_loadu_ps(x + j)));
  for (; j < n; ++j) acc[j] = FloatStep<float, K>::step(acc[j], x[j]);
}

}  // namespace

#define DOVRA_REDUCE_KINDS(F)                                                              \
  switch (kind) {                                                                         \
    case ReduceKind::Sum: return F<ReduceKind::Sum>;                                      \
    case ReduceKind::Max: return F<ReduceKind::Max>;                                      \
    case ReduceKind::Min: return F<ReduceKind::Min>;                                      \
    case ReduceKind::Prod: return F<ReduceKind::Prod>;                                    \
    case ReduceKind::SumSquare: return F<ReduceKind::SumSquare>;                          \
    case ReduceKind::L1: return F<ReduceKind::L1>;                                        \
    case ReduceKind::L2: return F<ReduceKind::L2>;                                        \
    case ReduceKind::LogSum: return F<ReduceKind::LogSum>;                                \
    case ReduceKind::Mean: return F<ReduceKind::Mean>;                                    \
    case ReduceKind::LogSumExp: return nullptr;                                           \
  }                                                                                       \
  return nullptr;

ReduceRowsFn reduce_rows_f32__avx2(ReduceKind kind) { DOVRA_REDUCE_KINDS(rows_kind) }
ReduceLanesFn reduce_lanes_f32__avx2(ReduceKind kind) { DOVRA_REDUCE_KINDS(lanes_kind) }

#undef DOVRA_REDUCE_KINDS

}  // namespace dovra::ep_cpu
