// The AVX2 + FMA softmax row: a range-reduced polynomial exp (k = round(t /
// ln 2), u = t - k ln 2 in two parts, a degree-6 polynomial, 2^k built in
// the exponent bits), so a row costs no library calls but its last n mod 8
// elements.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "dovra-ep-cpu/kernels/reduce/rows8-avx2.hpp"
#include "dovra-ep-cpu/kernels/softmax/softmax.hpp"

namespace dovra::ep_cpu {

#define DOVRA_AVX2 __attribute__((target("avx2,fma")))

namespace {

// exp(t) for t <= 0; lanes at or below -87.33654 (where 2^k would leave the
// normal range) give exactly 0.
DOVRA_AVX2 inline __m256 exp_nonpositive(__m256 t) {
  const __m256 k = _mm256_round_ps(_mm256_mul_ps(t, _mm256_set1_ps(1.442695f)),
                                   _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256 u = _mm256_fmadd_ps(k, _mm256_set1_ps(-0.693359375f), t);
  u = _mm256_fmadd_ps(k, _mm256_set1_ps(0.00021219444f), u);
  __m256 p = _mm256_fmadd_ps(_mm256_set1_ps(0.0013836846f), u, _mm256_set1_ps(0.008374816f));
  p = _mm256_fmadd_ps(p, u, _mm256_set1_ps(0.041668225f));
  p = _mm256_fmadd_ps(p, u, _mm256_set1_ps(0.1666642f));
  p = _mm256_fmadd_ps(p, u, _mm256_set1_ps(0.4999999f));
  p = _mm256_fmadd_ps(p, u, _mm256_set1_ps(1.0f));
  p = _mm256_fmadd_ps(p, u, _mm256_set1_ps(1.0f));
  __m256i bits = _mm256_add_epi32(_mm256_slli_epi32(_mm256_cvtps_epi32(k), 23),
                                  _mm256_set1_epi32(0x3f800000));
  __m256 e = _mm256_mul_ps(_mm256_castsi256_ps(bits), p);
  __m256 underflow = _mm256_cmp_ps(t, _mm256_set1_ps(-87.33654f), _CMP_LE_OQ);
  return _mm256_andnot_ps(underflow, e);
}

// max(x, acc) keeps acc when x is NaN (the second operand wins).
DOVRA_AVX2 inline __m256 max_keep(__m256 acc, __m256 x) { return _mm256_max_ps(x, acc); }

DOVRA_AVX2 float row_max(const float* src, uint64_t n) {
  const __m256 neg_inf = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
  __m256 a0 = neg_inf, a1 = neg_inf, a2 = neg_inf, a3 = neg_inf;
  uint64_t i = 0;
  for (; i + 32 <= n; i += 32) {
    a0 = max_keep(a0, _mm256_loadu_ps(src + i));
    a1 = max_keep(a1, _mm256_loadu_ps(src + i + 8));
    a2 = max_keep(a2, _mm256_loadu_ps(src + i + 16));
    a3 = max_keep(a3, _mm256_loadu_ps(src + i + 24));
  }
  __m256 a = _mm256_max_ps(_mm256_max_ps(a0, a1), _mm256_max_ps(a2, a3));
  for (; i + 8 <= n; i += 8) a = max_keep(a, _mm256_loadu_ps(src + i));
  __m128 h = _mm_max_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
  h = _mm_max_ps(h, _mm_movehl_ps(h, h));
  h = _mm_max_ss(h, _mm_shuffle_ps(h, h, 1));
  float m = _mm_cvtss_f32(h);
  for (; i < n; ++i)
    if (src[i] > m) m = src[i];
  return m;
}

// ((s0 + s4) + (s2 + s6)) + ((s1 + s5) + (s3 + s7)).
DOVRA_AVX2 inline float fold_sum(__m256 s) {
  __m128 v = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
  v = _mm_add_ps(v, _mm_movehl_ps(v, v));
  return _mm_cvtss_f32(_mm_add_ss(v, _mm_shuffle_ps(v, v, 1)));
}

}  // namespace

DOVRA_AVX2 void softmax_row__avx2(const float* src, float* dst, uint64_t n) {
  float m = row_max(src, n);
  const __m256 vm = _mm256_set1_ps(m);
  __m256 acc = _mm256_setzero_ps();
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 e = exp_nonpositive(_mm256_sub_ps(_mm256_loadu_ps(src + i), vm));
    _mm256_storeu_ps(dst + i, e);
    acc = _mm256_add_ps(acc, e);
  }
  float sum = fold_sum(acc);
  for (; i < n; ++i) {
    float e = std::exp(src[i] - m);
    dst[i] = e;
    sum += e;
  }
  float r = 1.0f / sum;
  const __m256 vr = _mm256_set1_ps(r);
  for (i = 0; i + 8 <= n; i += 8) _mm256_storeu_ps(dst + i, _mm256_mul_ps(_mm256_loadu_ps(dst + i), vr));
  for (; i < n; ++i) dst[i] *= r;
}

namespace {

// Adds the 8 values at e to s one after another.
inline float add_in_order(float s, const float* e) {
  return (((((((s + e[0]) + e[1]) + e[2]) + e[3]) + e[4]) + e[5]) + e[6]) + e[7];
}

// (x - max) - l over one row.
DOVRA_AVX2 void write_log_softmax(const float* src, float* dst, uint64_t n, float m, float s) {
  const __m256 vm = _mm256_set1_ps(m);
  const float l = std::log(s);
  const __m256 vl = _mm256_set1_ps(l);
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(dst + i, _mm256_sub_ps(_mm256_sub_ps(_mm256_loadu_ps(src + i), vm), vl));
  for (; i < n; ++i) {
    float d = src[i] - m;
    dst[i] = d - l;
  }
}

// K rows of n elements from src (row stride n): each row's sum is its own
// chain of additions in row order; the chains only share the loop.
template <int K>
DOVRA_AVX2 void log_softmax_row_group(const float* src, float* dst, uint64_t n) {
  float m[K], s[K];
  __m256 vm[K];
  for (int r = 0; r < K; ++r) {
    m[r] = row_max(src + r * n, n);
    vm[r] = _mm256_set1_ps(m[r]);
    s[r] = 0.0f;
  }
  alignas(32) float e[K][8];
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (int r = 0; r < K; ++r)
      _mm256_store_ps(e[r], exp_nonpositive(_mm256_sub_ps(_mm256_loadu_ps(src + r * n + i), vm[r])));
    for (int r = 0; r < K; ++r) s[r] = add_in_order(s[r], e[r]);
  }
  for (int r = 0; r < K; ++r) {
    for (uint64_t j = i; j < n; ++j) s[r] += std::exp(src[r * n + j] - m[r]);
    write_log_softmax(src + r * n, dst + r * n, n, m[r], s[r]);
  }
}

// Eight rows in the eight lanes: each step loads an 8 x 8 tile transposed,
// so vector j holds element i + j of every row, and adds the exponentials of
// the eight vectors in j order. Lane r then adds row r's exponentials one
// after another in row order, as the one-row body does, while the eight
// chains share each addition. Lanes past `rows` repeat the last row and are
// not written.
DOVRA_AVX2 void log_softmax_rows8(const float* src, float* dst, uint64_t rows, uint64_t n) {
  const float* p[8];
  alignas(32) float m[8];
  for (uint64_t r = 0; r < 8; ++r) {
    p[r] = src + std::min<uint64_t>(r, rows - 1) * n;
    m[r] = r < rows ? row_max(p[r], n) : m[rows - 1];
  }
  const __m256 vm = _mm256_load_ps(m);
  __m256 s = _mm256_setzero_ps();
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 col[8];
    rows8::load_columns(p, i, col);
    __m256 e[8];
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) e[j] = exp_nonpositive(_mm256_sub_ps(col[j], vm));
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) s = _mm256_add_ps(s, e[j]);
  }
  alignas(32) float sum[8];
  _mm256_store_ps(sum, s);
  for (uint64_t r = 0; r < rows; ++r) {
    for (uint64_t j = i; j < n; ++j) sum[r] += std::exp(p[r][j] - m[r]);
    write_log_softmax(p[r], dst + r * n, n, m[r], sum[r]);
  }
}

}  // namespace

DOVRA_AVX2 void log_softmax_rows__avx2(const float* src, float* dst, uint64_t rows, uint64_t n) {
  uint64_t r = 0;
  for (; r + 8 <= rows; r += 8) log_softmax_rows8(src + r * n, dst + r * n, 8, n);
  // A tail of 5..7 rows still fills most lanes; fewer take the row-wise chains.
  if (rows - r > 4) {
    log_softmax_rows8(src + r * n, dst + r * n, rows - r, n);
    return;
  }
  for (; r + 4 <= rows; r += 4) log_softmax_row_group<4>(src + r * n, dst + r * n, n);
  for (; r < rows; ++r) log_softmax_row_group<1>(src + r * n, dst + r * n, n);
}

}  // namespace dovra::ep_cpu
