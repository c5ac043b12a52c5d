// The AVX-512 RMS row bodies, written once over the lane form L (Native512
// or Emulated512, lanes512.hpp): the sum of squares with fused multiply-adds
// in four 16-lane accumulators (64 elements per step), and the scaling with
// 16 lanes unrolled to 64, masked on the last partial group.
//
// Internal linkage on purpose: the native instantiation is compiled under
// the AVX-512 target and the emulated one without it, in different files.
#pragma once

#include <cstdint>

#include "dovra-ep-cpu/kernels/lanes512/lanes512.hpp"

namespace dovra::ep_cpu {
namespace {

template <class L>
float sum_squares_512(const float* x, uint64_t n) {
  using V = typename L::F32;
  V a0 = L::zero(), a1 = a0, a2 = a0, a3 = a0;
  uint64_t i = 0;
  for (; i + 64 <= n; i += 64) {
    V v0 = L::load(x + i), v1 = L::load(x + i + 16);
    V v2 = L::load(x + i + 32), v3 = L::load(x + i + 48);
    a0 = L::fmadd(v0, v0, a0);
    a1 = L::fmadd(v1, v1, a1);
    a2 = L::fmadd(v2, v2, a2);
    a3 = L::fmadd(v3, v3, a3);
  }
  a2 = L::add(a3, a2);
  for (; i + 16 <= n; i += 16) {
    V v = L::load(x + i);
    a0 = L::fmadd(v, v, a0);
  }
  if (i < n) {
    V v = L::load_masked(low_mask16(n - i), x + i);
    a0 = L::fmadd(v, v, a0);
  }
  a0 = L::add(a1, a0);
  a0 = L::add(a2, a0);
  alignas(64) float lanes[16];
  L::to_lanes(lanes, a0);
  return fold_lanes16(lanes);
}

template <class L>
void rms_scale_row_512(const float* src, float* dst, const float* scale, float inv, uint64_t n) {
  using V = typename L::F32;
  const V vi = L::set1(inv);
  uint64_t j = 0;
  for (; j + 64 <= n; j += 64)
    for (uint64_t k = 0; k < 64; k += 16) {
      V v = L::mul(L::load(src + j + k), vi);
      L::store(dst + j + k, L::mul(v, L::load(scale + j + k)));
    }
  for (; j + 16 <= n; j += 16) {
    V v = L::mul(L::load(src + j), vi);
    L::store(dst + j, L::mul(v, L::load(scale + j)));
  }
  if (j < n) {
    auto m = low_mask16(n - j);
    V v = L::mul(L::load_masked(m, src + j), vi);
    L::store_masked(dst + j, m, L::mul(v, L::load_masked(m, scale + j)));
  }
}

}  // namespace
}  // namespace dovra::ep_cpu
