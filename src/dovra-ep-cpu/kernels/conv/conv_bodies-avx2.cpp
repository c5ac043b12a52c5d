// AVX2 + FMA bodies of the convolution rows; their scalar twins are in
// conv_bodies.cpp and give the same bits.
#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "dovra-ep-cpu/kernels/conv/conv_bodies.hpp"

namespace dovra::ep_cpu::conv {

#define DOVRA_AVX2 __attribute__((target("avx2,fma")))

namespace {

// src[0], src[2], ..., src[14]: the even elements of two loads.
DOVRA_AVX2 inline __m256 load_even(const float* src) {
  __m256 a = _mm256_loadu_ps(src), b = _mm256_loadu_ps(src + 8);
  __m256 even = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));  // a0 a2 b0 b2 | a4 a6 b4 b6
  return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(even), _MM_SHUFFLE(3, 1, 2, 0)));
}

template <int Stride>
DOVRA_AVX2 inline __m256 load_taps(const float* p) {
  if constexpr (Stride == 1) return _mm256_loadu_ps(p);
  else return load_even(p);
}

// Blocks of 8 outputs from o, every tap inside the row: one accumulator
// per block, taps in the scalar order.
template <int Stride, int Blocks>
DOVRA_AVX2 inline void depthwise_blocks(const float* const* in, const float* const* w, uint64_t rows,
                                        uint64_t kw, uint64_t dilation, int64_t first, float* y) {
  __m256 acc[Blocks];
  for (int b = 0; b < Blocks; ++b) acc[b] = _mm256_setzero_ps();
  for (uint64_t k = 0; k < rows; ++k) {
    const float* row = in[k] + first;
    const float* taps = w[k];
    for (uint64_t j = 0; j < kw; ++j) {
      const __m256 wv = _mm256_broadcast_ss(taps + j);
      const float* p = row + j * dilation;
#pragma GCC unroll 4
      for (int b = 0; b < Blocks; ++b) acc[b] = _mm256_fmadd_ps(wv, load_taps<Stride>(p + b * 8 * Stride), acc[b]);
    }
  }
#pragma GCC unroll 4
  for (int b = 0; b < Blocks; ++b) _mm256_storeu_ps(y + 8 * b, acc[b]);
}

// Outputs [o, end) through the vector blocks: full blocks, then (when the
// range holds one) a block ending at `end` that recomputes a few outputs
// with the same bits. Stride 2 stops where a block's loads would pass x_end; the
// caller finishes from the returned position.
template <int Stride>
DOVRA_AVX2 uint64_t depthwise_interior(const DepthwiseRow& r, uint64_t o, uint64_t end, float* y) {
  const float* const* in = r.in;
  const float* const* w = r.w;
  const uint64_t rows = r.rows, kw = r.kw, dilation = r.dilation;
  const int64_t pad = r.pad;
  // One past the furthest element a block at `at` reads.
  const int64_t reach = static_cast<int64_t>((kw - 1) * dilation) + 8 * Stride;
  const float* last_row = in[rows - 1];
  auto fits = [&](uint64_t at, int blocks) {
    if (at + 8 * blocks > end) return false;
    if (Stride == 1) return true;  // the interior reads inside the row
    return last_row + static_cast<int64_t>(at) * Stride - pad + reach + 8 * Stride * (blocks - 1) <= r.x_end;
  };
  auto first = [&](uint64_t at) { return static_cast<int64_t>(at) * Stride - pad; };
  const uint64_t start = o;
  for (; fits(o, 4); o += 32) depthwise_blocks<Stride, 4>(in, w, rows, kw, dilation, first(o), y + o);
  if (fits(o, 2)) {
    depthwise_blocks<Stride, 2>(in, w, rows, kw, dilation, first(o), y + o);
    o += 16;
  }
  for (; fits(o, 1); o += 8) depthwise_blocks<Stride, 1>(in, w, rows, kw, dilation, first(o), y + o);
  if (o < end && end >= start + 8 && fits(end - 8, 1)) {
    depthwise_blocks<Stride, 1>(in, w, rows, kw, dilation, first(end - 8), y + end - 8);
    o = end;
  }
  return o;
}

}  // namespace

DOVRA_AVX2 void f32_conv_depthwise_row__avx2(const DepthwiseRow& r, float* y) {
  // Outputs [lo, hi) read every tap inside the row.
  const int64_t s = static_cast<int64_t>(r.stride), span = static_cast<int64_t>((r.kw - 1) * r.dilation);
  const int64_t n = static_cast<int64_t>(r.out_w);
  int64_t lo = r.pad <= 0 ? 0 : (r.pad + s - 1) / s;
  int64_t hi = r.width - 1 - span + r.pad < 0 ? 0 : (r.width - 1 - span + r.pad) / s + 1;
  lo = std::min(lo, n);
  hi = std::clamp(hi, lo, n);
  uint64_t o = 0;
  for (; o < static_cast<uint64_t>(lo); ++o) y[o] = depthwise_output(r, o);
  if (r.rows > 0 && r.stride == 1) o = depthwise_interior<1>(r, o, static_cast<uint64_t>(hi), y);
  if (r.rows > 0 && r.stride == 2) o = depthwise_interior<2>(r, o, static_cast<uint64_t>(hi), y);
  for (; o < r.out_w; ++o) y[o] = depthwise_output(r, o);
}

DOVRA_AVX2 void f32_conv_bias_relu__avx2(float* y, uint64_t count, float bias, bool relu) {
  __m256 b = _mm256_set1_ps(bias), zero = _mm256_setzero_ps();
  uint64_t o = 0;
  for (; o + 8 <= count; o += 8) {
    __m256 v = _mm256_add_ps(_mm256_loadu_ps(y + o), b);
    // max(0, v) hands back v when v is NaN and keeps -0, as 0 > v ? 0 : v.
    _mm256_storeu_ps(y + o, relu ? _mm256_max_ps(zero, v) : v);
  }
  for (; o < count; ++o) {
    float v = y[o] + bias;
    y[o] = relu ? relu_value(v) : v;
  }
}

DOVRA_AVX2 void f32_conv_lanes16__avx2(float* dst, const float* plane, const PanelLanes& lanes) {
  const __m256 zero = _mm256_setzero_ps();
  for (int h = 0; h < 2; ++h) {
    const float* first = plane + lanes.at[8 * h];
    __m256 v;
    switch (lanes.half[h]) {
      case PanelLanes::Half::Run: v = _mm256_loadu_ps(first); break;
      case PanelLanes::Half::Every2nd: v = load_even(first); break;
      default: {
        __m256i idx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes.at + 8 * h));
        // Lanes whose index is negative are masked off: they read nothing.
        __m256 keep = _mm256_castsi256_ps(_mm256_cmpgt_epi32(idx, _mm256_set1_epi32(-1)));
        v = _mm256_mask_i32gather_ps(zero, plane, idx, keep, 4);
      }
    }
    _mm256_storeu_ps(dst + 8 * h, v);
  }
}

DOVRA_AVX2 void f32_conv_every2nd16__avx2(float* dst, const float* src) {
  _mm256_storeu_ps(dst, load_even(src));
  _mm256_storeu_ps(dst + 8, load_even(src + 16));
}

}  // namespace dovra::ep_cpu::conv
