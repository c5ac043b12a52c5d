// AVX2 + FMA bodies of the attention core. The many-row forms interleave
// several one-row computations without changing any of them: four key rows
// share each query load, and up to 64 output values stay in registers while
// value rows are added in key order.
#include <immintrin.h>

#include <cmath>
#include <cstring>

#include "dovra-ep-cpu/kernels/sdpa/sdpa_vector.hpp"

namespace dovra::ep_cpu {

#define DOVRA_AVX2 __attribute__((target("avx2,fma")))

namespace {

// The fixed fold of one accumulator pair: A + B, halves, pairs, pair sums.
DOVRA_AVX2 inline __m128 fold_halves(__m256 a, __m256 b) {
  __m256 s = _mm256_add_ps(a, b);
  return _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
}

// The last n mod 8 products of one dot product, one by one.
inline float add_tail(float s, const float* a, const float* b, uint64_t from, uint64_t n) {
  for (uint64_t i = from; i < n; ++i) {
    float p = a[i] * b[i];
    s = s + p;
  }
  return s;
}

// Four dot products of q with k0..k3; the lane sums go to out[0..4).
DOVRA_AVX2 void dot4(const float* q, const float* k0, const float* k1, const float* k2,
                     const float* k3, uint64_t n, float* out) {
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  __m256 b0 = a0, b1 = a0, b2 = a0, b3 = a0;
  uint64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m256 qa = _mm256_loadu_ps(q + i), qb = _mm256_loadu_ps(q + i + 8);
    a0 = _mm256_fmadd_ps(qa, _mm256_loadu_ps(k0 + i), a0);
    b0 = _mm256_fmadd_ps(qb, _mm256_loadu_ps(k0 + i + 8), b0);
    a1 = _mm256_fmadd_ps(qa, _mm256_loadu_ps(k1 + i), a1);
    b1 = _mm256_fmadd_ps(qb, _mm256_loadu_ps(k1 + i + 8), b1);
    a2 = _mm256_fmadd_ps(qa, _mm256_loadu_ps(k2 + i), a2);
    b2 = _mm256_fmadd_ps(qb, _mm256_loadu_ps(k2 + i + 8), b2);
    a3 = _mm256_fmadd_ps(qa, _mm256_loadu_ps(k3 + i), a3);
    b3 = _mm256_fmadd_ps(qb, _mm256_loadu_ps(k3 + i + 8), b3);
  }
  if (i + 8 <= n) {
    __m256 qa = _mm256_loadu_ps(q + i);
    a0 = _mm256_fmadd_ps(qa, _mm256_loadu_ps(k0 + i), a0);
    a1 = _mm256_fmadd_ps(qa, _mm256_loadu_ps(k1 + i), a1);
    a2 = _mm256_fmadd_ps(qa, _mm256_loadu_ps(k2 + i), a2);
    a3 = _mm256_fmadd_ps(qa, _mm256_loadu_ps(k3 + i), a3);
    i += 8;
  }
  // hadd of two folded rows gives each row's adjacent pairs; a second hadd
  // adds each row's two pair sums.
  __m128 p01 = _mm_hadd_ps(fold_halves(a0, b0), fold_halves(a1, b1));
  __m128 p23 = _mm_hadd_ps(fold_halves(a2, b2), fold_halves(a3, b3));
  _mm_storeu_ps(out, _mm_hadd_ps(p01, p23));
  out[0] = add_tail(out[0], q, k0, i, n);
  out[1] = add_tail(out[1], q, k1, i, n);
  out[2] = add_tail(out[2], q, k2, i, n);
  out[3] = add_tail(out[3], q, k3, i, n);
}

// Accumulator A (or B) of two query rows against four key rows over the
// blocks of 8 at i = first, first + 16, ... below `end`: eight accumulators,
// each value loaded once for the four (or two) products it takes part in.
DOVRA_AVX2 inline void dot2x4_chain(const float* q0, const float* q1, const float* const* k,
                                    uint64_t first, uint64_t end, __m256 acc[2][4]) {
  for (int j = 0; j < 4; ++j) acc[0][j] = acc[1][j] = _mm256_setzero_ps();
  for (uint64_t i = first; i + 8 <= end; i += 16) {
    const __m256 x0 = _mm256_loadu_ps(q0 + i), x1 = _mm256_loadu_ps(q1 + i);
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
      __m256 kv = _mm256_loadu_ps(k[j] + i);
      asm("" : "+x"(kv));  // one load for both products, not one folded into each
      acc[0][j] = _mm256_fmadd_ps(x0, kv, acc[0][j]);
      acc[1][j] = _mm256_fmadd_ps(x1, kv, acc[1][j]);
    }
  }
}

// dot4 for two query rows at once: the A chain over its blocks (every other
// block of 8, plus the last full block when n mod 16 >= 8), then the B chain,
// then each pair folded as dot4 folds it.
DOVRA_AVX2 void dot2x4(const float* q0, const float* q1, const float* const* k, uint64_t n,
                       float* out0, float* out1) {
  const uint64_t pairs_end = n / 16 * 16, a_end = pairs_end + (n - pairs_end >= 8 ? 8 : 0);
  __m256 a[2][4], b[2][4];
  dot2x4_chain(q0, q1, k, 0, a_end, a);
  dot2x4_chain(q0, q1, k, 8, pairs_end, b);
  const float* q[2] = {q0, q1};
  float* out[2] = {out0, out1};
  for (int r = 0; r < 2; ++r) {
    __m128 p01 = _mm_hadd_ps(fold_halves(a[r][0], b[r][0]), fold_halves(a[r][1], b[r][1]));
    __m128 p23 = _mm_hadd_ps(fold_halves(a[r][2], b[r][2]), fold_halves(a[r][3], b[r][3]));
    _mm_storeu_ps(out[r], _mm_hadd_ps(p01, p23));
    if (a_end < n)
      for (int j = 0; j < 4; ++j) out[r][j] = add_tail(out[r][j], q[r], k[j], a_end, n);
  }
}

// Value rows added into M consecutive 8-lane blocks of the output, the
// blocks held in registers across the rows.
template <int M>
DOVRA_AVX2 inline void accumulate_blocks(float* out, const float* v, uint64_t stride,
                                         const float* w, uint64_t rows) {
  __m256 acc[M];
#pragma GCC unroll 8
  for (int t = 0; t < M; ++t) acc[t] = _mm256_loadu_ps(out + 8 * t);
  for (uint64_t j = 0; j < rows; ++j) {
    if (w[j] == 0.0f) continue;
    const __m256 wj = _mm256_set1_ps(w[j]);
    const float* row = v + j * stride;
#pragma GCC unroll 8
    for (int t = 0; t < M; ++t) acc[t] = _mm256_fmadd_ps(wj, _mm256_loadu_ps(row + 8 * t), acc[t]);
  }
#pragma GCC unroll 8
  for (int t = 0; t < M; ++t) _mm256_storeu_ps(out + 8 * t, acc[t]);
}

DOVRA_AVX2 void accumulate_some_blocks(int m, float* out, const float* v, uint64_t stride,
                                       const float* w, uint64_t rows) {
  switch (m) {
    case 1: return accumulate_blocks<1>(out, v, stride, w, rows);
    case 2: return accumulate_blocks<2>(out, v, stride, w, rows);
    case 3: return accumulate_blocks<3>(out, v, stride, w, rows);
    case 4: return accumulate_blocks<4>(out, v, stride, w, rows);
    case 5: return accumulate_blocks<5>(out, v, stride, w, rows);
    case 6: return accumulate_blocks<6>(out, v, stride, w, rows);
    case 7: return accumulate_blocks<7>(out, v, stride, w, rows);
    default: return accumulate_blocks<8>(out, v, stride, w, rows);
  }
}

DOVRA_AVX2 inline __m256d c(double v) { return _mm256_set1_pd(v); }

// exp of four f64 lanes: n = round(x / ln 2), r = x - n ln 2 in two parts
// (exact with FMA), the degree-13 Taylor polynomial on |r| <= ln 2 / 2, then
// 2^n in the exponent bits. Lanes below -104 give 0 (every f32 rounding of
// their exponential is 0), lanes above 100 give a value whose f32 rounding is
// infinity, NaN stays NaN.
DOVRA_AVX2 inline __m256d exp_pd(__m256d x) {
  const __m256d lo = _mm256_set1_pd(-104.0);
  const __m256d nan = _mm256_cmp_pd(x, x, _CMP_UNORD_Q);
  const __m256d under = _mm256_cmp_pd(x, lo, _CMP_LT_OQ);
  const __m256d xc = _mm256_min_pd(_mm256_max_pd(x, lo), _mm256_set1_pd(100.0));
  const __m256d n = _mm256_round_pd(_mm256_mul_pd(xc, _mm256_set1_pd(1.4426950408889634)),
                                    _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256d r = _mm256_fnmadd_pd(n, _mm256_set1_pd(6.93147180369123816490e-01), xc);
  r = _mm256_fnmadd_pd(n, _mm256_set1_pd(1.90821492927058770002e-10), r);
  // 1/k! for k = 0..13, evaluated by Estrin's scheme (short dependency
  // chains, so neighbouring lanes' work overlaps).
  const __m256d r2 = _mm256_mul_pd(r, r), r4 = _mm256_mul_pd(r2, r2), r8 = _mm256_mul_pd(r4, r4);
  const __m256d q0 = _mm256_fmadd_pd(c(1.0), r, c(1.0));
  const __m256d q1 = _mm256_fmadd_pd(c(1.0 / 6), r, c(0.5));
  const __m256d q2 = _mm256_fmadd_pd(c(1.0 / 120), r, c(1.0 / 24));
  const __m256d q3 = _mm256_fmadd_pd(c(1.0 / 5040), r, c(1.0 / 720));
  const __m256d q4 = _mm256_fmadd_pd(c(1.0 / 362880), r, c(1.0 / 40320));
  const __m256d q5 = _mm256_fmadd_pd(c(1.0 / 39916800), r, c(1.0 / 3628800));
  const __m256d q6 = _mm256_fmadd_pd(c(1.0 / 6227020800), r, c(1.0 / 479001600));
  const __m256d s0 = _mm256_fmadd_pd(q1, r2, q0), s1 = _mm256_fmadd_pd(q3, r2, q2);
  const __m256d s2 = _mm256_fmadd_pd(q5, r2, q4);
  const __m256d t0 = _mm256_fmadd_pd(s1, r4, s0), t1 = _mm256_fmadd_pd(q6, r4, s2);
  const __m256d p = _mm256_fmadd_pd(t1, r8, t0);
  const __m128i n32 = _mm256_cvtpd_epi32(n);
  const __m256i bits = _mm256_slli_epi64(_mm256_add_epi64(_mm256_cvtepi32_epi64(n32),
                                                          _mm256_set1_epi64x(1023)), 52);
  __m256d e = _mm256_mul_pd(p, _mm256_castsi256_pd(bits));
  e = _mm256_andnot_pd(under, e);
  return _mm256_blendv_pd(e, x, nan);
}

// Value rows added into M blocks of two output rows; a zero weight skips
// only its own row's update.
template <int M>
DOVRA_AVX2 inline void accumulate_blocks2(float* o0, float* o1, const float* v, uint64_t stride,
                                          const float* w0, const float* w1, uint64_t rows) {
  __m256 a[M], c[M];
#pragma GCC unroll 8
  for (int t = 0; t < M; ++t) a[t] = _mm256_loadu_ps(o0 + 8 * t), c[t] = _mm256_loadu_ps(o1 + 8 * t);
  for (uint64_t j = 0; j < rows; ++j) {
    const float* row = v + j * stride;
    // The zero tests on the weights' bits (either sign of zero; NaN counts as
    // a weight) keep the vector registers for the twelve sums.
    uint32_t bits0, bits1;
    std::memcpy(&bits0, w0 + j, 4);
    std::memcpy(&bits1, w1 + j, 4);
    const bool use0 = (bits0 << 1) != 0, use1 = (bits1 << 1) != 0;
    const __m256 x0 = _mm256_broadcast_ss(w0 + j), x1 = _mm256_broadcast_ss(w1 + j);
    if (use0 && use1) {
#pragma GCC unroll 8
      for (int t = 0; t < M; ++t) {
        __m256 vt = _mm256_loadu_ps(row + 8 * t);
        asm("" : "+x"(vt));  // one load for both rows
        a[t] = _mm256_fmadd_ps(x0, vt, a[t]);
        c[t] = _mm256_fmadd_ps(x1, vt, c[t]);
      }
    } else if (use0) {
#pragma GCC unroll 8
      for (int t = 0; t < M; ++t) a[t] = _mm256_fmadd_ps(x0, _mm256_loadu_ps(row + 8 * t), a[t]);
    } else if (use1) {
#pragma GCC unroll 8
      for (int t = 0; t < M; ++t) c[t] = _mm256_fmadd_ps(x1, _mm256_loadu_ps(row + 8 * t), c[t]);
    }
  }
#pragma GCC unroll 8
  for (int t = 0; t < M; ++t) _mm256_storeu_ps(o0 + 8 * t, a[t]), _mm256_storeu_ps(o1 + 8 * t, c[t]);
}

DOVRA_AVX2 void accumulate_some_blocks2(int m, float* o0, float* o1, const float* v, uint64_t stride,
                                        const float* w0, const float* w1, uint64_t rows) {
  switch (m) {
    case 1: return accumulate_blocks2<1>(o0, o1, v, stride, w0, w1, rows);
    case 2: return accumulate_blocks2<2>(o0, o1, v, stride, w0, w1, rows);
    case 3: return accumulate_blocks2<3>(o0, o1, v, stride, w0, w1, rows);
    case 4: return accumulate_blocks2<4>(o0, o1, v, stride, w0, w1, rows);
    case 5: return accumulate_blocks2<5>(o0, o1, v, stride, w0, w1, rows);
    default: return accumulate_blocks2<6>(o0, o1, v, stride, w0, w1, rows);
  }
}

}  // namespace

DOVRA_AVX2 void exp_shifted_f32__avx2(const float* x, uint64_t n, float r, float* out) {
  const __m128 rv = _mm_set1_ps(r);
  uint64_t j = 0;
  for (; j + 8 <= n; j += 8) {  // two independent polynomial chains
    __m256d d0 = _mm256_cvtps_pd(_mm_sub_ps(_mm_loadu_ps(x + j), rv));
    __m256d d1 = _mm256_cvtps_pd(_mm_sub_ps(_mm_loadu_ps(x + j + 4), rv));
    __m256d e0 = exp_pd(d0), e1 = exp_pd(d1);
    _mm_storeu_ps(out + j, _mm256_cvtpd_ps(e0));
    _mm_storeu_ps(out + j + 4, _mm256_cvtpd_ps(e1));
  }
  for (; j + 4 <= n; j += 4) {
    __m256d d = _mm256_cvtps_pd(_mm_sub_ps(_mm_loadu_ps(x + j), rv));
    _mm_storeu_ps(out + j, _mm256_cvtpd_ps(exp_pd(d)));
  }
  if (j < n) {
    float in[4] = {r, r, r, r}, res[4];
    for (uint64_t t = j; t < n; ++t) in[t - j] = x[t];
    exp_shifted_f32__avx2(in, 4, r, res);
    for (uint64_t t = j; t < n; ++t) out[t] = res[t - j];
  }
}

DOVRA_AVX2 float dot_f32_avx2_fma(const float* a, const float* b, uint64_t n) {
  __m256 acc_a = _mm256_setzero_ps(), acc_b = _mm256_setzero_ps();
  uint64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    acc_a = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc_a);
    acc_b = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), acc_b);
  }
  if (i + 8 <= n) {
    acc_a = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc_a);
    i += 8;
  }
  __m128 h = fold_halves(acc_a, acc_b);
  __m128 pairs = _mm_hadd_ps(h, h);
  return add_tail(_mm_cvtss_f32(_mm_hadd_ps(pairs, pairs)), a, b, i, n);
}

DOVRA_AVX2 void axpy_f32_avx2_fma(float* y, uint64_t n, const float* x, float a) {
  const __m256 av = _mm256_set1_ps(a);
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(y + i, _mm256_fmadd_ps(av, _mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
  for (; i < n; ++i) {
    float p = a * x[i];
    y[i] = p + y[i];
  }
}

DOVRA_AVX2 void dot_rows_f32__avx2(const float* q, const float* k, uint64_t stride, uint64_t rows,
                                   uint64_t n, float* out) {
  uint64_t j = 0;
  for (; j + 4 <= rows; j += 4) {
    const float* kj = k + j * stride;
    dot4(q, kj, kj + stride, kj + 2 * stride, kj + 3 * stride, n, out + j);
  }
  for (; j < rows; ++j) out[j] = dot_f32_avx2_fma(q, k + j * stride, n);
}

DOVRA_AVX2 void dot_rows2_f32__avx2(const float* q0, const float* q1, const float* k, uint64_t stride,
                                    uint64_t rows, uint64_t n, float* out0, float* out1) {
  uint64_t j = 0;
  for (; j + 4 <= rows; j += 4) {
    const float* kj[4] = {k + j * stride, k + (j + 1) * stride, k + (j + 2) * stride,
                          k + (j + 3) * stride};
    dot2x4(q0, q1, kj, n, out0 + j, out1 + j);
  }
  for (; j < rows; ++j) {
    out0[j] = dot_f32_avx2_fma(q0, k + j * stride, n);
    out1[j] = dot_f32_avx2_fma(q1, k + j * stride, n);
  }
}

DOVRA_AVX2 void accumulate_rows_f32__avx2(float* out, const float* v, uint64_t stride,
                                          const float* w, uint64_t rows, uint64_t n) {
  const uint64_t blocks = n / 8;
  for (uint64_t b = 0; b < blocks; b += 8) {
    int m = static_cast<int>(blocks - b < 8 ? blocks - b : 8);
    accumulate_some_blocks(m, out + 8 * b, v + 8 * b, stride, w, rows);
  }
  for (uint64_t c = blocks * 8; c < n; ++c)
    for (uint64_t j = 0; j < rows; ++j) {
      if (w[j] == 0.0f) continue;
      float p = w[j] * v[j * stride + c];
      out[c] = p + out[c];
    }
}

DOVRA_AVX2 void accumulate_rows2_f32__avx2(float* out0, float* out1, const float* v,
                                           uint64_t stride, const float* w0, const float* w1,
                                           uint64_t rows, uint64_t n) {
  // Up to six 8-lane blocks of both rows in registers: twelve independent
  // sums per value row keep both FMA pipes busy.
  const uint64_t blocks = n / 8;
  for (uint64_t b = 0; b < blocks; b += 6) {
    const int m = static_cast<int>(blocks - b < 6 ? blocks - b : 6);
    accumulate_some_blocks2(m, out0 + 8 * b, out1 + 8 * b, v + 8 * b, stride, w0, w1, rows);
  }
  if (blocks * 8 < n) {
    accumulate_rows_f32__avx2(out0 + blocks * 8, v + blocks * 8, stride, w0, rows, n - blocks * 8);
    accumulate_rows_f32__avx2(out1 + blocks * 8, v + blocks * 8, stride, w1, rows, n - blocks * 8);
  }
}

DOVRA_AVX2 void scale_f32__avx2(float* x, uint64_t n, float s) {
  const __m256 sv = _mm256_set1_ps(s);
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(x + i, _mm256_mul_ps(_mm256_loadu_ps(x + i), sv));
  for (; i < n; ++i) x[i] = x[i] * s;
}

DOVRA_AVX2 void divide_f32__avx2(float* x, uint64_t n, float d) {
  const __m256 dv = _mm256_set1_ps(d);
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(x + i, _mm256_div_ps(_mm256_loadu_ps(x + i), dv));
  for (; i < n; ++i) x[i] = x[i] / d;
}

DOVRA_AVX2 float max_ignoring_nan_f32__avx2(const float* x, uint64_t n) {
  // max_ps returns its second operand when either is NaN: a NaN lane of x
  // keeps the running maximum.
  __m256 acc = _mm256_set1_ps(-INFINITY);
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) acc = _mm256_max_ps(_mm256_loadu_ps(x + i), acc);
  float lanes[8];
  _mm256_storeu_ps(lanes, acc);
  float m = -INFINITY;
  for (float l : lanes)
    if (l > m) m = l;
  for (; i < n; ++i)
    if (x[i] > m) m = x[i];
  return m;
}

}  // namespace dovra::ep_cpu
