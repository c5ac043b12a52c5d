// The AVX-512 fused add and sum of squares, written once over the lane form
// L (lanes512.hpp): 16-lane sums, blocks of 32 feeding two accumulators with
// fused multiply-adds, the rest feeding the first.
//
// Internal linkage on purpose: the native instantiation is compiled under
// the AVX-512 target and the emulated one without it, in different files.
#pragma once

#include <cstdint>

#include "dovra-ep-cpu/kernels/lanes512/lanes512.hpp"

namespace dovra::ep_cpu {
namespace {

template <class L>
typename L::F32 skip_sum16(typename L::Mask16 m, const float* x, const float* skip,
                           const float* bias) {
  typename L::F32 s = L::add(L::load_masked(m, x), L::load_masked(m, skip));
  if (bias != nullptr) s = L::add(s, L::load_masked(m, bias));
  return s;
}

template <class L>
float add_skip_sum_squares_512(const float* x, const float* skip, const float* bias, float* dst,
                               uint64_t n) {
  using V = typename L::F32;
  const typename L::Mask16 all = 0xFFFF;
  V b0 = L::zero(), b1 = b0;
  auto at = [&](uint64_t i) { return bias != nullptr ? bias + i : nullptr; };
  uint64_t i = 0;
  for (; i + 32 <= n; i += 32) {
    V s0 = skip_sum16<L>(all, x + i, skip + i, at(i));
    V s1 = skip_sum16<L>(all, x + i + 16, skip + i + 16, at(i + 16));
    L::store(dst + i, s0);
    L::store(dst + i + 16, s1);
    b0 = L::fmadd(s0, s0, b0);
    b1 = L::fmadd(s1, s1, b1);
  }
  for (; i + 16 <= n; i += 16) {
    V s = skip_sum16<L>(all, x + i, skip + i, at(i));
    L::store(dst + i, s);
    b0 = L::fmadd(s, s, b0);
  }
  if (i < n) {
    auto m = low_mask16(n - i);
    V s = skip_sum16<L>(m, x + i, skip + i, at(i));
    L::store_masked(dst + i, m, s);
    b0 = L::fmadd(s, s, b0);
  }
  alignas(64) float lanes[16];
  L::to_lanes(lanes, L::add(b1, b0));
  return fold_lanes16(lanes);
}

}  // namespace
}  // namespace dovra::ep_cpu
