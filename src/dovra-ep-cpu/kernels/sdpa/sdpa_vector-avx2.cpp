// AVX2 + FMA bodies of the attention core. The many-row forms interleave
// several one-row computations without changing any of them: four key rows
// share each query load, and up to 64 output values stay in registers while
// value rows are added in key order.
#include <immintrin.h>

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

// Value rows added into M consecutive 8-lane blocks of the output, the
// blocks held in registers across the rows.
template <int M>
DOVRA_AVX2 inline void accumulate_blocks(float* out, const float* v, uint64_t stride,
                                         const float* w, uint64_t rows) {
  __m256 acc[M];
  for (int t = 0; t < M; ++t) acc[t] = _mm256_loadu_ps(out + 8 * t);
  for (uint64_t j = 0; j < rows; ++j) {
    if (w[j] == 0.0f) continue;
    const __m256 wj = _mm256_set1_ps(w[j]);
    const float* row = v + j * stride;
    for (int t = 0; t < M; ++t) acc[t] = _mm256_fmadd_ps(wj, _mm256_loadu_ps(row + 8 * t), acc[t]);
  }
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

}  // namespace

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

}  // namespace dovra::ep_cpu
