// AVX2 + FMA bodies of the convolution rows; their scalar twins are in
// conv_bodies.cpp and give the same bits.
#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "dovra-ep-cpu/kernels/conv/conv_bodies.hpp"
#include "dovra-ep-cpu/kernels/window/row_blocks.hpp"

namespace dovra::ep_cpu::conv {

#define DOVRA_AVX2 __attribute__((target("avx2,fma")))

namespace {

using window::load_even;
using window::load_taps;

// Blocks of 8 outputs whose every tap lies inside the row: one accumulator
// per block, taps in the scalar order.
template <int Stride>
struct DepthwiseBlocks {
  const DepthwiseRow& r;
  float* y;
  uint64_t span;
  DOVRA_AVX2 bool fits(uint64_t at, int blocks) const {
    return window::loads_fit<Stride>(r.in[r.rows - 1], at, r.pad, span, blocks, r.x_end);
  }
  template <int Blocks>
  DOVRA_AVX2 void run(uint64_t at) const {
    __m256 acc[Blocks];
    for (int b = 0; b < Blocks; ++b) acc[b] = _mm256_setzero_ps();
    const int64_t first = static_cast<int64_t>(at) * Stride - r.pad;
    for (uint64_t k = 0; k < r.rows; ++k) {
      const float* row = r.in[k] + first;
      const float* taps = r.w[k];
      for (uint64_t j = 0; j < r.kw; ++j) {
        const __m256 wv = _mm256_broadcast_ss(taps + j);
        const float* p = row + j * r.dilation;
#pragma GCC unroll 4
        for (int b = 0; b < Blocks; ++b) acc[b] = _mm256_fmadd_ps(wv, load_taps<Stride>(p + b * 8 * Stride), acc[b]);
      }
    }
#pragma GCC unroll 4
    for (int b = 0; b < Blocks; ++b) _mm256_storeu_ps(y + at + 8 * b, acc[b]);
  }
};

}  // namespace

DOVRA_AVX2 void f32_conv_depthwise_row__avx2(const DepthwiseRow& r, float* y) {
  const auto [lo, hi] = window::inside_outputs(r.out_w, r.stride, r.kw, r.dilation, r.pad, r.width);
  const uint64_t span = (r.kw - 1) * r.dilation;
  uint64_t o = 0;
  for (; o < lo; ++o) y[o] = depthwise_output(r, o);
  if (r.rows > 0 && r.stride == 1) o = window::cover_with_blocks(DepthwiseBlocks<1>{r, y, span}, o, hi);
  if (r.rows > 0 && r.stride == 2) o = window::cover_with_blocks(DepthwiseBlocks<2>{r, y, span}, o, hi);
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
    const float* first = plane + std::max(lanes.at[8 * h], 0);
    __m256 v;
    switch (lanes.half[h]) {
      case PanelLanes::Half::Run: v = _mm256_loadu_ps(first); break;
      case PanelLanes::Half::Every2nd: v = load_even(first); break;
      case PanelLanes::Half::Padding: v = zero; break;
      case PanelLanes::Half::PaddedRun: {
        // Padding lanes are masked off and read nothing, so the origin may
        // lie before the plane; its address is formed without a pointer
        // step outside it.
        __m256i idx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes.at + 8 * h));
        __m256i keep = _mm256_cmpgt_epi32(idx, _mm256_set1_epi32(-1));
        const auto origin = reinterpret_cast<const float*>(
            reinterpret_cast<uintptr_t>(plane) +
            static_cast<uintptr_t>(static_cast<intptr_t>(lanes.run_origin[h]) * 4));
        v = _mm256_maskload_ps(origin, keep);
        break;
      }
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

DOVRA_AVX2 void f32_conv_add_strided__avx2(float* dst, const float* src, uint64_t count,
                                           uint64_t stride) {
  uint64_t i = 0;
  if (stride == 1) {
    for (; i + 8 <= count; i += 8)
      _mm256_storeu_ps(dst + i, _mm256_add_ps(_mm256_loadu_ps(dst + i), _mm256_loadu_ps(src + i)));
  } else if (stride == 2) {
    // The odd elements between get -0 added, which leaves every value as it
    // is; the last block stops short of the element past the last one written.
    const __m256 skip = _mm256_set1_ps(-0.0f);
    for (; i + 8 < count; i += 8) {
      const __m256 s = _mm256_loadu_ps(src + i);
      const __m256 lo = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(s), _MM_SHUFFLE(3, 1, 1, 0)));
      const __m256 hi = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(s), _MM_SHUFFLE(3, 3, 2, 2)));
      float* d = dst + 2 * i;
      _mm256_storeu_ps(d, _mm256_add_ps(_mm256_loadu_ps(d), _mm256_unpacklo_ps(lo, skip)));
      _mm256_storeu_ps(d + 8, _mm256_add_ps(_mm256_loadu_ps(d + 8), _mm256_unpacklo_ps(hi, skip)));
    }
  }
  for (; i < count; ++i) dst[i * stride] = dst[i * stride] + src[i];
}

}  // namespace dovra::ep_cpu::conv
