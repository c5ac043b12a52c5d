// The inner loops of the convolution kernels, one row of outputs at a time,
// with a scalar reference and AVX2 bodies in one variant table.
//
// `tap_row` adds one kernel tap to a row of outputs: acc[o] = fma(w,
// src[o * stride], acc[o]) for o < count. `readable` is how many floats may
// be read from `src` (the caller's buffer end), so a vector body that loads
// a whole block never reads past the input; every element gets the same
// fused multiply-add in every body, so the tiers agree bit for bit.
//
// `bias_relu` finishes a row: y[o] = y[o] + bias, then, when asked, the
// Relu of a separate node (0 > v ? 0 : v, so NaN and -0 pass unchanged).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "dovra-support/cpu_features.hpp"

namespace dovra::ep_cpu::conv {

struct ConvVariant {
  std::string_view name;
  support::IsaTier tier;
  void (*tap_row)(float* acc, const float* src, uint64_t count, uint64_t stride,
                  uint64_t readable, float w);
  void (*bias_relu)(float* y, uint64_t count, float bias, bool relu);
};

std::span<const ConvVariant> conv_variants();
const ConvVariant& best_conv_variant();

void f32_conv_tap_row__scalar(float* acc, const float* src, uint64_t count, uint64_t stride,
                              uint64_t readable, float w);
void f32_conv_tap_row__avx2(float* acc, const float* src, uint64_t count, uint64_t stride,
                            uint64_t readable, float w);
void f32_conv_bias_relu__scalar(float* y, uint64_t count, float bias, bool relu);
void f32_conv_bias_relu__avx2(float* y, uint64_t count, float bias, bool relu);

// The Relu a separate node applies.
inline float relu_value(float v) { return 0.0f > v ? 0.0f : v; }

}  // namespace dovra::ep_cpu::conv
