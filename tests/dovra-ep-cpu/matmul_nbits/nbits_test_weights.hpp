// Random block-quantised weights in MatMulNBits' standard layout, and a
// reference decoder written from the layout alone (one element at a time,
// no shared code with the kernel), for the MatMulNBits tests.
#pragma once

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "kernel_test_tensors.hpp"

namespace dovra::ep_cpu::nbits_test {

using namespace dovra::ep_cpu::kernel_test;

struct QuantWeights {
  uint64_t n = 0, k = 0, bits = 4, bs = 16;
  std::vector<uint8_t> b;  // [n, k_blocks, bs * bits / 8]
  std::vector<float> scales;  // n * k_blocks
  std::optional<std::vector<uint8_t>> zero_points;  // n * ceil(k_blocks * bits / 8)
  std::optional<std::vector<int32_t>> g_idx;        // k

  uint64_t kb() const { return (k + bs - 1) / bs; }
  uint64_t blob() const { return bs * bits / 8; }
  uint64_t zp_row() const { return (kb() * bits + 7) / 8; }
  T b_tensor() const { return make(ir::DataType::Uint8, {n, kb(), blob()}, b); }
  T scales_tensor() const { return f32({n * kb()}, scales); }
  T zp_tensor() const { return make(ir::DataType::Uint8, {n * zp_row()}, *zero_points); }
  T g_idx_tensor() const { return i32({k}, *g_idx); }
};

inline QuantWeights random_weights(uint64_t n, uint64_t k, uint64_t bits, uint64_t bs,
                                   bool zero_points, bool g_idx, unsigned seed) {
  std::mt19937 rng(seed);
  QuantWeights w{n, k, bits, bs};
  w.b.resize(n * w.kb() * w.blob());
  for (uint8_t& x : w.b) x = static_cast<uint8_t>(rng() & 0xFF);
  std::uniform_real_distribution<float> scale(0.005f, 0.05f);
  w.scales.resize(n * w.kb());
  for (float& s : w.scales) s = scale(rng);
  if (zero_points) {
    w.zero_points.emplace(n * w.zp_row());
    for (uint8_t& x : *w.zero_points) x = static_cast<uint8_t>(rng() & 0xFF);
  }
  if (g_idx) {
    w.g_idx.emplace(k);
    for (uint64_t i = 0; i < k; ++i) w.g_idx->at(i) = static_cast<int32_t>(rng() % w.kb());
  }
  return w;
}

// Bits [bit, bit + width) of a byte string, low bits first.
inline uint32_t bits_at(const uint8_t* bytes, uint64_t bit, uint64_t width) {
  return (bytes[bit / 8] >> (bit % 8)) & ((1u << width) - 1);
}

// w[n][k] = (q - z) * s, [n, k] row-major.
inline std::vector<float> reference_dequant(const QuantWeights& w) {
  std::vector<float> out(w.n * w.k);
  for (uint64_t r = 0; r < w.n; ++r)
    for (uint64_t c = 0; c < w.k; ++c) {
      uint64_t block = c / w.bs, e = c % w.bs;
      const uint8_t* blob = w.b.data() + (r * w.kb() + block) * w.blob();
      float q = static_cast<float>(bits_at(blob, e * w.bits, w.bits));
      uint64_t g = w.g_idx ? static_cast<uint64_t>(w.g_idx->at(c)) : block;
      float z = static_cast<float>(1u << (w.bits - 1));
      if (w.zero_points) z = static_cast<float>(bits_at(w.zero_points->data() + r * w.zp_row(), g * w.bits, w.bits));
      out[r * w.k + c] = (q - z) * w.scales[r * w.kb() + g];
    }
  return out;
}

// y = a * W^T + bias in double, and the bound that f32 products in any
// summation order stay within: rounding errors of sum |a| |w| that grow
// like the square root of the term count, with a wide margin.
struct Reference {
  std::vector<double> y;
  std::vector<double> bound;
};

inline Reference reference_product(const std::vector<float>& a, const std::vector<float>& w,
                                   const std::vector<float>& bias, uint64_t m, uint64_t n,
                                   uint64_t k) {
  Reference r{std::vector<double>(m * n), std::vector<double>(m * n)};
  for (uint64_t i = 0; i < m; ++i)
    for (uint64_t j = 0; j < n; ++j) {
      double s = bias.empty() ? 0.0 : bias[j], mag = bias.empty() ? 0.0 : std::abs(bias[j]);
      for (uint64_t t = 0; t < k; ++t) {
        s += static_cast<double>(a[i * k + t]) * w[j * k + t];
        mag += std::abs(static_cast<double>(a[i * k + t]) * w[j * k + t]);
      }
      r.y[i * n + j] = s;
      r.bound[i * n + j] = mag * 1.2e-7 * (2 * std::sqrt(static_cast<double>(k)) + 8) + 1e-30;
    }
  return r;
}

// Widens the bound by what rounding each activation group of `group` values
// to codes of +-qmax moves the product: half a step per weight magnitude.
inline void add_quantisation_bound(Reference& r, const std::vector<float>& a,
                                   const std::vector<float>& w, uint64_t m, uint64_t n, uint64_t k,
                                   uint64_t group, double qmax) {
  for (uint64_t i = 0; i < m; ++i)
    for (uint64_t g0 = 0; g0 < k; g0 += group) {
      double amax = 0.0;
      for (uint64_t t = g0; t < std::min(k, g0 + group); ++t) amax = std::max(amax, std::abs(double(a[i * k + t])));
      for (uint64_t j = 0; j < n; ++j) {
        double wsum = 0.0;
        for (uint64_t t = g0; t < std::min(k, g0 + group); ++t) wsum += std::abs(double(w[j * k + t]));
        r.bound[i * n + j] += 0.75 * amax / qmax * wsum;
      }
    }
}

inline std::vector<float> random_floats(uint64_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> v(count);
  for (float& x : v) x = d(rng);
  return v;
}

}  // namespace dovra::ep_cpu::nbits_test
