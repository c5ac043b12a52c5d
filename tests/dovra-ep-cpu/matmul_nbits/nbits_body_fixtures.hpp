// Shared pieces of the row-range body tests: random rows, an f64 reference
// product from the dequantised weights, and a scoped tier cap.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "dovra-ep-cpu/kernels/matmul_nbits/body_tiers.hpp"
#include "dovra-support/cpu_features.hpp"
#include "matmul_nbits/nbits_test_weights.hpp"

namespace dovra::ep_cpu::nbits_test {

inline std::vector<float> random_row(uint64_t k, unsigned seed, float lo = -2.0f, float hi = 2.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> x(k);
  for (float& v : x) v = d(rng);
  return x;
}

inline std::vector<float> block_sums(const std::vector<float>& x, uint64_t k, uint64_t bs) {
  std::vector<float> s((k + bs - 1) / bs, 0.0f);
  for (uint64_t t = 0; t < k; ++t) s[t / bs] += x[t];
  return s;
}

// sum over k of (q - z) * s * x[k], in double, from the layout alone.
inline double reference_column(const QuantWeights& w, const std::vector<float>& x, uint64_t n) {
  double acc = 0.0;
  const uint64_t per = 8 / w.bits;
  for (uint64_t t = 0; t < w.k; ++t) {
    const uint64_t blk = t / w.bs;
    const uint8_t* block = w.b.data() + (n * w.kb() + blk) * w.blob();
    const uint64_t e = t % w.bs;
    const unsigned q = (block[e / per] >> ((e % per) * w.bits)) & ((1u << w.bits) - 1);
    unsigned z = 1u << (w.bits - 1);
    if (w.zero_points) {
      const uint64_t idx = blk;
      const uint8_t byte = (*w.zero_points)[n * w.zp_row() + idx / per];
      z = (byte >> ((idx % per) * w.bits)) & ((1u << w.bits) - 1);
    }
    acc += (double(q) - double(z)) * double(w.scales[n * w.kb() + blk]) * double(x[t]);
  }
  return acc;
}

// |got - want| within a bound that grows with the magnitudes summed.
inline void expect_near_sum(float got, double want, double magnitude, const std::string& what) {
  EXPECT_NEAR(got, want, 1e-5 * magnitude + 1e-5) << what;
}

inline double magnitude_of(const QuantWeights& w, const std::vector<float>& x, uint64_t n) {
  double m = 0.0;
  for (uint64_t t = 0; t < w.k; ++t)
    m += 16.0 * std::fabs(double(w.scales[n * w.kb() + t / w.bs]) * x[t]);
  return m;
}

inline bool tier_runs_here(int tier) {
  if (nbits::supported_tier_mask() >> tier & 1) return true;
  std::cout << "[ skipped  ] tier " << tier << " is not supported by this processor\n";
  return false;
}

struct ScopedCap {
  explicit ScopedCap(support::IsaTier t) { support::set_isa_cap_for_testing(t); }
  ~ScopedCap() { support::clear_isa_cap_for_testing(); }
};

inline bool same_bits(float a, float b) {
  uint32_t x, y;
  std::memcpy(&x, &a, 4);
  std::memcpy(&y, &b, 4);
  return x == y;
}

// The rows of 8-bit weights (bytes, scales, offsets, zero points; empty
// ones stay empty) copied into tiles of eight rows.
struct U8Tiles {
  std::vector<uint8_t> weights, zero_points;
  std::vector<float> scales, offsets;
  U8Tiles(uint64_t n, uint64_t k, uint64_t bs, const std::vector<uint8_t>& w,
          const std::vector<float>& s, const std::vector<float>& off, const std::vector<uint8_t>& zp) {
    const uint64_t kb = (k + bs - 1) / bs;
    weights.resize(n * k);
    scales.resize(n * kb);
    offsets.resize(off.empty() ? 0 : n * kb);
    zero_points.resize(zp.empty() ? 0 : n * kb);
    for (uint64_t col = 0; col < n; ++col)
      for (uint64_t i = 0; i < kb; ++i) {
        const nbits::U8BlockAt at = nbits::u8_block_at(col, i, k, bs, kb, n);
        const uint64_t len = std::min(bs, k - i * bs);
        std::copy_n(w.begin() + col * k + i * bs, len, weights.begin() + at.weights);
        scales[at.index] = s[col * kb + i];
        if (!off.empty()) offsets[at.index] = off[col * kb + i];
        if (!zp.empty()) zero_points[at.index] = zp[col * kb + i];
      }
  }
};

// Ranges from a few starts (the first column, 3, 8, the last) of a few
// lengths (the rest, one, half the rest), each computed by
// run(first, out, count): every output has want's bits and nothing past the
// range is written.
template <class Run>
void expect_ranges_give(const std::vector<float>& want, Run run, const std::string& what) {
  const uint64_t n = want.size();
  for (uint64_t first : {uint64_t{0}, uint64_t{3}, uint64_t{8}, n - 1}) {
    for (uint64_t count : {n - first, std::min<uint64_t>(1, n - first), (n - first) / 2}) {
      std::vector<float> got(count + 1, NAN);
      run(first, got.data(), count);
      for (uint64_t j = 0; j < count; ++j)
        EXPECT_TRUE(same_bits(got[j], want[first + j])) << what << " column " << first + j;
      EXPECT_TRUE(std::isnan(got[count])) << what;
    }
  }
}

}  // namespace dovra::ep_cpu::nbits_test
