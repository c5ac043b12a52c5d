#include "dovra-ep-cpu/kernels/linear_attention/linear_attention_head.hpp"

#include <cmath>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace dovra::ep_cpu {

namespace {

// The two row bodies work across j only, 4 lanes at a time and two vectors
// per iteration (SSE2, part of every x86-64 target), with a multiply and a
// separate add so every product is rounded before it is summed.

// row[j] *= f for the d_v values of one state row.
inline void scale_row(float* row, uint64_t d_v, float f) {
  uint64_t j = 0;
#if defined(__SSE2__)
  const __m128 vf = _mm_set1_ps(f);
  for (; j + 8 <= d_v; j += 8) {
    _mm_storeu_ps(row + j, _mm_mul_ps(_mm_loadu_ps(row + j), vf));
    _mm_storeu_ps(row + j + 4, _mm_mul_ps(_mm_loadu_ps(row + j + 4), vf));
  }
#endif
  for (; j < d_v; ++j) row[j] = row[j] * f;
}

// row[j] += u[j] · x, the product rounded before the sum.
inline void add_scaled(float* row, const float* u, uint64_t d_v, float x) {
  uint64_t j = 0;
#if defined(__SSE2__)
  const __m128 vx = _mm_set1_ps(x);
  for (; j + 8 <= d_v; j += 8) {
    __m128 p0 = _mm_mul_ps(_mm_loadu_ps(u + j), vx), p1 = _mm_mul_ps(_mm_loadu_ps(u + j + 4), vx);
    _mm_storeu_ps(row + j, _mm_add_ps(_mm_loadu_ps(row + j), p0));
    _mm_storeu_ps(row + j + 4, _mm_add_ps(_mm_loadu_ps(row + j + 4), p1));
  }
#endif
  for (; j < d_v; ++j) {
    float p = u[j] * x;
    row[j] = row[j] + p;
  }
}

// dst[j] = Σ_i S[i][j] · x[i], i increasing.
inline void read_state(const float* s, const float* x, uint64_t d_k, uint64_t d_v, float* dst) {
  for (uint64_t j = 0; j < d_v; ++j) dst[j] = 0.0f;
  for (uint64_t i = 0; i < d_k; ++i) add_scaled(dst, s + i * d_v, d_v, x[i]);
}

void decay_state(const LinearAttentionPlan& p, const float* decay_row, uint64_t c, float* s) {
  if (p.decay_per_key) {
    for (uint64_t i = 0; i < p.d_k; ++i) scale_row(s + i * p.d_v, p.d_v, std::exp(decay_row[c * p.d_k + i]));
  } else {
    float f = std::exp(decay_row[c]);
    scale_row(s, p.d_k * p.d_v, f);
  }
}

void write_output(const LinearAttentionPlan& p, const float* s, const float* q_row, uint64_t head,
                  uint64_t q_head, float* out_row) {
  float* dst = out_row + head * p.d_v;
  read_state(s, q_row + q_head * p.d_k, p.d_k, p.d_v, dst);
  for (uint64_t j = 0; j < p.d_v; ++j) dst[j] = dst[j] * p.scale;
}

}  // namespace

void linear_attention_head(const LinearAttentionPlan& p, const LinearAttentionBatch& b, uint64_t c,
                           float* s, std::span<float> scratch) {
  const uint64_t k_head = c / (p.kv_num_heads / p.n_k_heads);
  const uint64_t q_hidden = p.q_num_heads * p.d_k;
  const uint64_t k_hidden = p.n_k_heads * p.d_k;
  const uint64_t v_hidden = p.kv_num_heads * p.d_v;
  const uint64_t decay_len = p.decay_per_key ? p.kv_num_heads * p.d_k : p.kv_num_heads;
  const uint64_t beta_len = p.beta_per_head ? p.kv_num_heads : 1;
  float* u = scratch.data();
  for (uint64_t t = 0; t < p.t; ++t) {
    const float* k = b.k + t * k_hidden + k_head * p.d_k;
    const float* v = b.v + t * v_hidden + c * p.d_v;
    if (p.uses_decay) decay_state(p, b.decay + t * decay_len, c, s);
    if (p.uses_beta) {
      float beta = b.beta[t * beta_len + (p.beta_per_head ? c : 0)];
      read_state(s, k, p.d_k, p.d_v, u);
      for (uint64_t j = 0; j < p.d_v; ++j) u[j] = (v[j] - u[j]) * beta;
      for (uint64_t i = 0; i < p.d_k; ++i) add_scaled(s + i * p.d_v, u, p.d_v, k[i]);
    } else {
      for (uint64_t i = 0; i < p.d_k; ++i) add_scaled(s + i * p.d_v, v, p.d_v, k[i]);
    }
    const float* q_row = b.q + t * q_hidden;
    float* out_row = b.out + t * p.out_hidden;
    if (p.q_group >= 1) {
      for (uint64_t g = 0; g < p.q_group; ++g) {
        uint64_t h = c * p.q_group + g;
        write_output(p, s, q_row, h, h, out_row);
      }
    } else {
      write_output(p, s, q_row, c, c * p.q_num_heads / p.kv_num_heads, out_row);
    }
  }
}

}  // namespace dovra::ep_cpu
