// AVX2 bodies of layer normalisation.
//
// Statistics: eight rows per group, one row per lane. Eight elements of each
// row are loaded and transposed, so every add takes the next element of all
// eight rows; each lane therefore sums its row strictly in element order,
// exactly as the scalar body does, and two groups run side by side to hide
// the add latency. The element-wise pass keeps the scalar form's roundings,
// eight elements per instruction, no fused multiply-add.
#include <immintrin.h>

#include <cmath>

#include "dovra-ep-cpu/kernels/layernorm/layernorm.hpp"
#include "dovra-ep-cpu/kernels/reduce/rows8-avx2.hpp"

namespace dovra::ep_cpu {

#define DOVRA_AVX2 __attribute__((target("avx2,fma")))

namespace {

// G groups of eight rows (row pointers p[0 .. 8G)): both statistics per lane.
template <int G>
DOVRA_AVX2 void stats_groups(const float* const* p, uint64_t n, float epsilon, float* mean,
                             float* inv) {
  const uint64_t n8 = n / 8 * 8;
  const float e = static_cast<float>(n);
  __m256 acc[G];
  #pragma GCC unroll 8
  for (int g = 0; g < G; ++g) acc[g] = _mm256_set1_ps(-0.0f);
  for (uint64_t j = 0; j < n8; j += 8) {
    #pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
      __m256 c[8];
      rows8::load_columns(p + 8 * g, j, c);
      #pragma GCC unroll 8
      for (int k = 0; k < 8; ++k) acc[g] = _mm256_add_ps(acc[g], c[k]);
    }
  }
  alignas(32) float lanes[8 * G];
  #pragma GCC unroll 8
  for (int g = 0; g < G; ++g) _mm256_store_ps(lanes + 8 * g, acc[g]);
  for (int l = 0; l < 8 * G; ++l) {
    float s = lanes[l];
    for (uint64_t j = n8; j < n; ++j) s += p[l][j];
    mean[l] = s / e;
  }
  __m256 vm[G];
  #pragma GCC unroll 8
  for (int g = 0; g < G; ++g) {
    vm[g] = _mm256_loadu_ps(mean + 8 * g);
    acc[g] = _mm256_set1_ps(-0.0f);
  }
  for (uint64_t j = 0; j < n8; j += 8) {
    #pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
      __m256 c[8];
      rows8::load_columns(p + 8 * g, j, c);
      #pragma GCC unroll 8
      for (int k = 0; k < 8; ++k) {
        __m256 d = _mm256_sub_ps(c[k], vm[g]);
        acc[g] = _mm256_add_ps(acc[g], _mm256_mul_ps(d, d));
      }
    }
  }
  #pragma GCC unroll 8
  for (int g = 0; g < G; ++g) _mm256_store_ps(lanes + 8 * g, acc[g]);
  for (int l = 0; l < 8 * G; ++l) {
    float s = lanes[l];
    for (uint64_t j = n8; j < n; ++j) {
      float d = p[l][j] - mean[l];
      float sq = d * d;
      s += sq;
    }
    float variance = s / e;
    float root = std::sqrt(variance + epsilon);
    inv[l] = 1.0f / root;
  }
}

}  // namespace

DOVRA_AVX2 void layer_norm_stats__avx2(const float* x, uint64_t count, uint64_t n, float epsilon,
                                       float* mean, float* inv) {
  const float* p[16];
  uint64_t k = 0;
  for (; k + 16 <= count; k += 16) {
    for (int l = 0; l < 16; ++l) p[l] = x + (k + l) * n;
    stats_groups<2>(p, n, epsilon, mean + k, inv + k);
  }
  if (k == count) return;
  // The last rows, the group padded with copies of its last row whose
  // results are dropped.
  float m[8], s[8];
  for (; k < count; k += 8) {
    uint64_t live = count - k < 8 ? count - k : 8;
    for (uint64_t l = 0; l < 8; ++l) p[l] = x + (k + (l < live ? l : live - 1)) * n;
    stats_groups<1>(p, n, epsilon, m, s);
    for (uint64_t l = 0; l < live; ++l) {
      mean[k + l] = m[l];
      inv[k + l] = s[l];
    }
  }
}

DOVRA_AVX2 void layer_norm_scale_row__avx2(const float* x, float* y, uint64_t n, float mean,
                                           float inv, const float* scale, const float* bias) {
  const __m256 vm = _mm256_set1_ps(mean), vi = _mm256_set1_ps(inv);
  uint64_t j = 0;
  for (; j + 8 <= n; j += 8) {
    __m256 v = _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(x + j), vm), vi);
    v = _mm256_mul_ps(v, _mm256_loadu_ps(scale + j));
    if (bias != nullptr) v = _mm256_add_ps(v, _mm256_loadu_ps(bias + j));
    _mm256_storeu_ps(y + j, v);
  }
  layer_norm_scale_row__scalar(x + j, y + j, n - j, mean, inv, scale + j,
                               bias != nullptr ? bias + j : nullptr);
}

}  // namespace dovra::ep_cpu
