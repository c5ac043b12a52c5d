// Operands the GEMM tests share: seeded uniform floats in [-1, 1) and a NaN.
#pragma once

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace dovra::ep_cpu::gemm {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

inline std::vector<float> random_floats(uint64_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

}  // namespace dovra::ep_cpu::gemm
