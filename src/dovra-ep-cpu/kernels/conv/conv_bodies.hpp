// The inner loops of the convolution kernels, one row of outputs at a time,
// with a scalar reference and AVX2 bodies in one variant table.
//
// `tap_row` adds one kernel tap to a row of outputs: acc[o] = fma(w,
// src[o * stride], acc[o]) for o < count. `readable` is how many floats may
// be read from `src` (the caller's buffer end), so a vector body that loads
// a whole block never reads past the input; every element gets the same
// fused multiply-add in every body, so the tiers agree bit for bit.
//
// `gather16` fills one depth step of a packed B panel whose lanes do not
// read one run of consecutive elements (padding, a panel across two rows).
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
  // dst[l] = at[l] < 0 ? 0 : plane[at[l]] for the 16 lanes of a panel step.
  void (*gather16)(float* dst, const float* plane, const int32_t* at);
};

std::span<const ConvVariant> conv_variants();
const ConvVariant& best_conv_variant();

void f32_conv_tap_row__scalar(float* acc, const float* src, uint64_t count, uint64_t stride,
                              uint64_t readable, float w);
void f32_conv_tap_row__avx2(float* acc, const float* src, uint64_t count, uint64_t stride,
                            uint64_t readable, float w);
void f32_conv_bias_relu__scalar(float* y, uint64_t count, float bias, bool relu);
void f32_conv_bias_relu__avx2(float* y, uint64_t count, float bias, bool relu);
void f32_conv_gather16__scalar(float* dst, const float* plane, const int32_t* at);
void f32_conv_gather16__avx2(float* dst, const float* plane, const int32_t* at);

// The Relu a separate node applies.
inline float relu_value(float v) { return 0.0f > v ? 0.0f : v; }

}  // namespace dovra::ep_cpu::conv
