// What the attention kernel tests share: seeded normal values.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace dovra::ep_cpu::attention_test {

// n values of a standard normal distribution from `seed`.
inline std::vector<float> random_values(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

}  // namespace dovra::ep_cpu::attention_test
