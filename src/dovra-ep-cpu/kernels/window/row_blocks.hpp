// What the depthwise convolution and the pooling row bodies share: the
// outputs of a row whose every tap lies inside it, and the AVX2 driver that
// covers them with blocks of eight outputs.
//
// The AVX2 templates are for translation units built around AVX2 bodies
// only (their callers pick them at run time).
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace dovra::ep_cpu::window {

// Outputs [lo, hi) of `out_w` whose taps o*stride - pad + j*dilation
// (j < kw) all lie in [0, width).
inline std::pair<uint64_t, uint64_t> inside_outputs(uint64_t out_w, uint64_t stride, uint64_t kw,
                                                    uint64_t dilation, int64_t pad, int64_t width) {
  const int64_t s = static_cast<int64_t>(stride), span = static_cast<int64_t>((kw - 1) * dilation);
  const int64_t n = static_cast<int64_t>(out_w);
  int64_t lo = pad <= 0 ? 0 : (pad + s - 1) / s;
  int64_t hi = width - 1 - span + pad < 0 ? 0 : (width - 1 - span + pad) / s + 1;
  lo = std::min(lo, n);
  return {static_cast<uint64_t>(lo), static_cast<uint64_t>(std::clamp(hi, lo, n))};
}

#define DOVRA_ROW_BLOCKS_AVX2 __attribute__((target("avx2,fma"), always_inline)) inline

// src[0], src[2], ..., src[14]: the even elements of two loads.
DOVRA_ROW_BLOCKS_AVX2 __m256 load_even(const float* src) {
  __m256 a = _mm256_loadu_ps(src), b = _mm256_loadu_ps(src + 8);
  __m256 even = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));  // a0 a2 b0 b2 | a4 a6 b4 b6
  return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(even), _MM_SHUFFLE(3, 1, 2, 0)));
}

// Eight outputs' taps from p: consecutive (stride 1) or every other one.
template <int Stride>
DOVRA_ROW_BLOCKS_AVX2 __m256 load_taps(const float* p) {
  if constexpr (Stride == 1) return _mm256_loadu_ps(p);
  else return load_even(p);
}

// Whether `blocks` blocks of 8 outputs from `at` read below `x_end`: with
// stride 1 the inside outputs read inside their row; with stride 2 each
// block loads 16 floats per tap, the furthest from the last kernel row.
template <int Stride>
inline bool loads_fit(const float* last_row, uint64_t at, int64_t pad, uint64_t span, int blocks,
                      const float* x_end) {
  if constexpr (Stride == 1) return true;
  return last_row + static_cast<int64_t>(at) * Stride - pad + static_cast<int64_t>(span) + 8 * Stride * blocks <=
         x_end;
}

// Covers outputs [o, end), all inside the row, with `blocks.template
// run<B>(at)` (B blocks of 8 from `at`) wherever `blocks.fits(at, B)`:
// runs of four, one of two, single ones, then a block ending at `end` that
// recomputes a few outputs with the same bits. Returns where it stopped
// (before `end` only where `fits` refused).
template <class Blocks>
DOVRA_ROW_BLOCKS_AVX2 uint64_t cover_with_blocks(const Blocks& blocks, uint64_t o, uint64_t end) {
  const uint64_t start = o;
  for (; o + 32 <= end && blocks.fits(o, 4); o += 32) blocks.template run<4>(o);
  if (o + 16 <= end && blocks.fits(o, 2)) {
    blocks.template run<2>(o);
    o += 16;
  }
  for (; o + 8 <= end && blocks.fits(o, 1); o += 8) blocks.template run<1>(o);
  if (o < end && end >= start + 8 && blocks.fits(end - 8, 1)) {
    blocks.template run<1>(end - 8);
    o = end;
  }
  return o;
}

}  // namespace dovra::ep_cpu::window
