// The bfloat16 dot-product kernel written once over the lane form L
// (lanes512.hpp). Internal linkage on purpose: the native instantiation is
// compiled under the AVX-512 target and the emulated one without it.
#pragma once

#include <algorithm>
#include <cstdint>

#include "dovra-ep-cpu/kernels/lanes512/lanes512.hpp"

namespace dovra::ep_cpu::gemm {
namespace {

// One block of ri A rows by cj Bt rows (each at most 4).
template <class L>
void bf16_dot_block(const uint16_t* a, const uint16_t* bt, float* c, uint64_t ri, uint64_t cj,
                    uint64_t k, uint64_t n) {
  typename L::F32 acc[4][4];
  for (auto& row : acc)
    for (auto& x : row) x = L::zero();
  for (uint64_t t = 0; t < k; t += 32) {
    auto m = low_mask32(k - t);
    typename L::Bf16x32 av[4], bv[4];
    for (uint64_t r = 0; r < ri; ++r) av[r] = L::load_bf16_masked(m, a + r * k + t);
    for (uint64_t g = 0; g < cj; ++g) bv[g] = L::load_bf16_masked(m, bt + g * k + t);
    for (uint64_t r = 0; r < ri; ++r)
      for (uint64_t g = 0; g < cj; ++g) acc[r][g] = L::dot_bf16(acc[r][g], av[r], bv[g]);
  }
  alignas(64) float lanes[16];
  for (uint64_t r = 0; r < ri; ++r)
    for (uint64_t g = 0; g < cj; ++g) {
      L::to_lanes(lanes, acc[r][g]);
      c[r * n + g] = fold_lanes16(lanes);
    }
}

template <class L>
void bf16_dot_4x4(const uint16_t* a, const uint16_t* bt, float* c, uint64_t rows, uint64_t k,
                  uint64_t n) {
  for (uint64_t i = 0; i < rows; i += 4)
    for (uint64_t j = 0; j < n; j += 4)
      bf16_dot_block<L>(a + i * k, bt + j * k, c + i * n + j, std::min<uint64_t>(4, rows - i),
                        std::min<uint64_t>(4, n - j), k, n);
}

}  // namespace
}  // namespace dovra::ep_cpu::gemm
