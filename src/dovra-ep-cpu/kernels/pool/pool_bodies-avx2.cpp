// AVX2 bodies of the pooling rows. They apply each tap to eight outputs at
// once in the order the scalar bodies in pool_bodies.cpp apply it to one, so
// the two agree bit for bit.
#include <immintrin.h>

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
  static float one(float v, float a) { return v > a ? v : a; }
};
struct SumTap {
  DOVRA_AVX2 static __m256 vec(__m256 v, __m256 a) { return _mm256_add_ps(a, v); }
  static float one(float v, float a) { return a + v; }
};

// acc[o] = op(src[o*stride], acc[o]) over 8-wide blocks where the loads
// stay inside `readable`; the rest one by one.
template <class Op>
DOVRA_AVX2 inline void tap_rows(float* acc, const float* src, uint64_t count, uint64_t stride,
                                uint64_t readable) {
  uint64_t o = 0;
  if (stride == 1) {
    for (; o + 8 <= count; o += 8)
      _mm256_storeu_ps(acc + o, Op::vec(_mm256_loadu_ps(src + o), _mm256_loadu_ps(acc + o)));
  } else if (stride == 2) {
    for (; o + 8 <= count && 2 * o + 16 <= readable; o += 8)
      _mm256_storeu_ps(acc + o, Op::vec(load_even(src + 2 * o), _mm256_loadu_ps(acc + o)));
  }
  for (; o < count; ++o) acc[o] = Op::one(src[o * stride], acc[o]);
}

}  // namespace

DOVRA_AVX2 void f32_pool_max_taps__avx2(float* acc, const float* src, uint64_t count,
                                        uint64_t stride, uint64_t readable) {
  tap_rows<MaxTap>(acc, src, count, stride, readable);
}

DOVRA_AVX2 void f32_pool_sum_taps__avx2(float* acc, const float* src, uint64_t count,
                                        uint64_t stride, uint64_t readable) {
  tap_rows<SumTap>(acc, src, count, stride, readable);
}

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
