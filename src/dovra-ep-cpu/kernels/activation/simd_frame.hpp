// The loop frame and the exponential and logarithm cores every 8-lane
// activation body shares; included only by the AVX2 body files. Every
// function here carries its own target attribute, so including this header
// never compiles anything else for AVX2.
#pragma once

#include <immintrin.h>

#include <cstdint>

#define DOVRA_AVX2_FMA __attribute__((target("avx2,fma"), always_inline)) inline

namespace dovra::ep_cpu::activation::simd {

// Seven all-ones words then eight zero words: the window at word 7 - k has
// exactly its first k words set.
alignas(64) inline constexpr int32_t kTailMask[15] = {-1, -1, -1, -1, -1, -1, -1, 0,
                                                      0,  0,  0,  0,  0,  0,  0};

DOVRA_AVX2_FMA __m256i tail_mask(uint64_t k) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kTailMask + 7 - k));
}

DOVRA_AVX2_FMA __m256 splat(float v) { return _mm256_set1_ps(v); }
DOVRA_AVX2_FMA __m256 fmadd(__m256 a, __m256 b, __m256 c) { return _mm256_fmadd_ps(a, b, c); }
DOVRA_AVX2_FMA __m256 vmin(__m256 c, __m256 v) { return _mm256_min_ps(c, v); }
DOVRA_AVX2_FMA __m256 vmax(__m256 c, __m256 v) { return _mm256_max_ps(c, v); }
DOVRA_AVX2_FMA __m256 sign_bits() { return _mm256_castsi256_ps(_mm256_set1_epi32(INT32_MIN)); }
DOVRA_AVX2_FMA __m256 abs_ps(__m256 x) { return _mm256_andnot_ps(sign_bits(), x); }

// Runs op over count elements, `Unroll` blocks per step while that many full
// blocks remain, then single blocks, then one masked block.
template <int Unroll, class Op>
__attribute__((target("avx2,fma"))) void run_frame(const float* in, uint64_t count, float* out,
                                                   const Op& op) {
  uint64_t full = count & ~uint64_t{7};
  uint64_t i = 0;
  for (; i + 8 * Unroll <= full; i += 8 * Unroll) {
    __m256 r[Unroll];
    for (int u = 0; u < Unroll; ++u) r[u] = op(_mm256_loadu_ps(in + i + 8 * u));
    for (int u = 0; u < Unroll; ++u) _mm256_storeu_ps(out + i + 8 * u, r[u]);
  }
  for (; i < full; i += 8) _mm256_storeu_ps(out + i, op(_mm256_loadu_ps(in + i)));
  uint64_t k = count - full;
  if (k != 0) {
    __m256i mask = tail_mask(k);
    _mm256_maskstore_ps(out + full, mask, op(_mm256_maskload_ps(in + full, mask)));
  }
}

// e^x: clamp, split x = n ln2 + r, a degree-6 polynomial in r, and two
// scalings by powers of two so the result can fall gradually into denormals.
DOVRA_AVX2_FMA __m256 exp_f32x8(__m256 x) {
  const __m256 shifter = splat(12582912.0f);
  __m256 v = vmax(splat(-103.972084f), vmin(splat(88.77626f), x));
  __m256 t = fmadd(v, splat(1.442695f), shifter);
  __m256 n = _mm256_sub_ps(t, shifter);
  __m256 r = fmadd(n, splat(-0.693145751953125f), v);
  r = fmadd(splat(-1.4286068e-06f), n, r);
  __m256i n23 = _mm256_slli_epi32(_mm256_castps_si256(t), 23);
  __m256i nc23 = _mm256_min_epi32(_mm256_max_epi32(n23, _mm256_set1_epi32(-126 << 23)),
                                  _mm256_set1_epi32(127 << 23));
  const __m256i one_bits = _mm256_set1_epi32(0x3f800000);
  __m256 s1 = _mm256_castsi256_ps(_mm256_add_epi32(nc23, one_bits));
  __m256 s2 = _mm256_castsi256_ps(_mm256_add_epi32(_mm256_sub_epi32(n23, nc23), one_bits));
  __m256 p = fmadd(splat(0.0013780594f), r, splat(0.0083731245f));
  p = fmadd(p, r, splat(0.041669536f));
  p = fmadd(p, r, splat(0.16666472f));
  p = fmadd(p, r, splat(0.49999985f));
  p = fmadd(p, r, splat(1.0f));
  __m256 y = fmadd(_mm256_mul_ps(r, s2), p, s2);
  return _mm256_mul_ps(y, s1);
}

// ln w: exponent and mantissa in [sqrt(1/2), sqrt(2)), a degree-9 polynomial,
// ln 2 split in two parts; denormals are scaled by 2^25 first.
DOVRA_AVX2_FMA __m256 log_f32x8(__m256 w) {
  const __m256 zero = _mm256_setzero_ps();
  __m256 tiny = _mm256_and_ps(_mm256_cmp_ps(w, splat(1.1754944e-38f), _CMP_LT_OQ),
                              _mm256_cmp_ps(w, zero, _CMP_GT_OQ));
  __m256 ws = _mm256_blendv_ps(_mm256_mul_ps(w, splat(1.0f)), _mm256_mul_ps(w, splat(33554432.0f)),
                               tiny);
  __m256i bits = _mm256_castps_si256(ws);
  __m256 e = _mm256_cvtepi32_ps(
      _mm256_sub_epi32(_mm256_srli_epi32(bits, 23), _mm256_set1_epi32(126)));
  e = _mm256_sub_ps(e, _mm256_and_ps(tiny, splat(25.0f)));
  __m256 m = _mm256_castsi256_ps(
      _mm256_or_si256(_mm256_and_si256(bits, _mm256_set1_epi32(static_cast<int32_t>(0x807fffff))),
                      _mm256_set1_epi32(0x3f000000)));
  __m256 low = _mm256_cmp_ps(m, splat(0.70710677f), _CMP_LT_OQ);
  e = _mm256_sub_ps(e, _mm256_and_ps(low, splat(1.0f)));
  m = _mm256_add_ps(m, _mm256_and_ps(low, m));
  __m256 f = _mm256_add_ps(splat(-1.0f), m);
  __m256 z = _mm256_mul_ps(f, f);
  __m256 p = fmadd(splat(0.070376836f), f, splat(-0.1151461f));
  p = fmadd(p, f, splat(0.11676999f));
  p = fmadd(p, f, splat(-0.12420141f));
  p = fmadd(p, f, splat(0.14249323f));
  p = fmadd(p, f, splat(-0.16668057f));
  p = fmadd(p, f, splat(0.20000716f));
  p = fmadd(p, f, splat(-0.24999994f));
  p = fmadd(p, f, splat(0.3333333f));
  __m256 y = _mm256_mul_ps(_mm256_mul_ps(z, f), p);
  y = fmadd(e, splat(-0.00021219444f), y);
  y = fmadd(splat(-0.5f), z, y);
  __m256 r = _mm256_add_ps(y, f);
  r = fmadd(splat(0.693359375f), e, r);
  const __m256 inf = splat(__builtin_inff());
  r = _mm256_blendv_ps(r, inf, _mm256_cmp_ps(w, inf, _CMP_EQ_OQ));
  r = _mm256_blendv_ps(r, splat(-__builtin_inff()), _mm256_cmp_ps(w, zero, _CMP_EQ_OQ));
  r = _mm256_blendv_ps(r, _mm256_castsi256_ps(_mm256_set1_epi32(0x7fc00000)),
                       _mm256_cmp_ps(w, zero, _CMP_LT_OQ));
  return _mm256_blendv_ps(r, w, _mm256_cmp_ps(w, w, _CMP_UNORD_Q));
}

// The exponential inside erf, for arguments in [-17.4, 0]; its own
// coefficients and a single scaling.
DOVRA_AVX2_FMA __m256 exp_neg_f32x8(__m256 y) {
  const __m256 shifter = splat(12582912.0f);
  y = vmax(splat(-88.37626f), y);
  __m256 t = fmadd(y, splat(1.442695f), shifter);
  __m256 n = _mm256_sub_ps(t, shifter);
  __m256 r = fmadd(n, splat(-0.693145751953125f), y);
  r = fmadd(n, splat(-1.4286068e-06f), r);
  __m256 r2 = _mm256_mul_ps(r, r);
  __m256 e1 = fmadd(splat(0.0013831981f), r, splat(0.0083755f));
  __m256 e2 = fmadd(splat(0.04166895f), r, splat(0.16666447f));
  e2 = fmadd(r2, e1, e2);
  __m256 r3 = _mm256_mul_ps(r, r2);
  __m256 e3 = fmadd(splat(0.49999985f), r, splat(1.0f));
  e3 = fmadd(e3, r, splat(1.0f));
  e3 = fmadd(r3, e2, e3);
  __m256i scale = _mm256_add_epi32(_mm256_slli_epi32(_mm256_cvttps_epi32(n), 23),
                                   _mm256_set1_epi32(0x3f800000));
  return _mm256_mul_ps(e3, _mm256_castsi256_ps(scale));
}

DOVRA_AVX2_FMA __m256 erf_f32x8(__m256 x) {
  __m256 s = _mm256_and_ps(x, sign_bits());
  __m256 a = vmin(splat(3.925f), abs_ps(x));
  __m256 big = _mm256_cmp_ps(a, splat(0.921875f), _CMP_GT_OQ);
  __m256 b = _mm256_and_ps(big, a);
  __m256 b2 = _mm256_mul_ps(b, b);
  __m256 b3 = _mm256_mul_ps(b2, b);
  __m256 c1 = fmadd(splat(1.7294893e-05f), b, splat(-0.00038320868f));
  __m256 c2 = fmadd(splat(0.0038839343f), b, splat(-0.02425456f));
  c2 = fmadd(b2, c1, c2);
  __m256 c3 = fmadd(splat(0.10677785f), b, splat(0.6348467f));
  c3 = fmadd(c3, b, splat(0.12871751f));
  c3 = fmadd(b3, c2, c3);
  __m256 q = fmadd(c3, b, b);
  __m256 large = _mm256_sub_ps(splat(1.0f), exp_neg_f32x8(_mm256_xor_ps(q, sign_bits())));
  __m256 z = _mm256_mul_ps(a, a);
  __m256 p = fmadd(splat(-0.00059910497f), z, splat(0.004993396f));
  p = fmadd(p, z, splat(-0.026766734f));
  p = fmadd(p, z, splat(0.112818025f));
  p = fmadd(p, z, splat(-0.37612486f));
  p = fmadd(p, z, splat(0.12837915f));
  __m256 small = fmadd(p, a, a);
  return _mm256_or_ps(_mm256_or_ps(_mm256_andnot_ps(big, small), s), large);
}

DOVRA_AVX2_FMA __m256 tanh_f32x8(__m256 x) {
  __m256 u = vmin(splat(9.0f), vmax(splat(-9.0f), x));
  __m256 z = _mm256_mul_ps(u, u);
  __m256 p = fmadd(splat(-2.7607684e-16f), z, splat(2.000188e-13f));
  p = fmadd(p, z, splat(-8.604672e-11f));
  p = fmadd(p, z, splat(5.1222973e-08f));
  p = fmadd(p, z, splat(1.48572235e-05f));
  p = fmadd(p, z, splat(0.00063726195f));
  p = fmadd(p, z, splat(0.0048935246f));
  __m256 num = _mm256_mul_ps(u, p);
  __m256 q = fmadd(splat(1.1982584e-06f), z, splat(0.00011853471f));
  q = fmadd(q, z, splat(0.0022684347f));
  q = fmadd(q, z, splat(0.004893525f));
  __m256 t = _mm256_div_ps(num, q);
  return vmin(splat(1.0f), vmax(splat(-1.0f), t));
}

DOVRA_AVX2_FMA __m256 sigmoid_f32x8(__m256 x) {
  __m256 v = vmin(splat(18.0f), vmax(splat(-18.0f), x));
  __m256 z = _mm256_mul_ps(v, v);
  __m256 p = fmadd(splat(4.37031e-11f), z, splat(1.1562732e-07f));
  p = fmadd(p, z, splat(6.085749e-05f));
  p = fmadd(p, z, splat(0.008513771f));
  p = fmadd(p, z, splat(0.24828795f));
  __m256 num = _mm256_mul_ps(v, p);
  __m256 q = fmadd(splat(6.1024737e-13f), z, splat(5.7610214e-09f));
  q = fmadd(q, z, splat(6.291068e-06f));
  q = fmadd(q, z, splat(0.0017019882f));
  q = fmadd(q, z, splat(0.11681765f));
  q = fmadd(q, z, splat(0.9931519f));
  __m256 s = _mm256_add_ps(splat(0.5f), _mm256_div_ps(num, q));
  return vmin(splat(1.0f), vmax(splat(0.0f), s));
}

// Lanes where x is -inf become +0 (the GELU forms would give -inf * 0 there).
DOVRA_AVX2_FMA __m256 zero_where_minus_inf(__m256 x, __m256 g) {
  return _mm256_andnot_ps(_mm256_cmp_ps(x, splat(-__builtin_inff()), _CMP_EQ_OQ), g);
}

DOVRA_AVX2_FMA __m256 gelu_erf_f32x8(__m256 x) {
  __m256 e = erf_f32x8(_mm256_mul_ps(x, splat(0.70710677f)));
  __m256 g = _mm256_mul_ps(_mm256_mul_ps(x, splat(0.5f)), _mm256_add_ps(splat(1.0f), e));
  return zero_where_minus_inf(x, g);
}

DOVRA_AVX2_FMA __m256 gelu_tanh_f32x8(__m256 x) {
  __m256 w = _mm256_mul_ps(_mm256_mul_ps(x, x), splat(0.044715f));
  __m256 u = _mm256_mul_ps(fmadd(w, x, x), splat(0.7978846f));
  __m256 t = tanh_f32x8(u);
  __m256 g = _mm256_mul_ps(_mm256_mul_ps(x, splat(0.5f)), _mm256_add_ps(t, splat(1.0f)));
  return zero_where_minus_inf(x, g);
}

}  // namespace dovra::ep_cpu::activation::simd
