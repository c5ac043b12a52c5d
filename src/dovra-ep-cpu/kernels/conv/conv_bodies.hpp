// The inner loops of the convolution kernels, one row of outputs at a time,
// with a scalar reference and AVX2 bodies in one variant table.
//
// `lanes16` fills one depth step of a packed B panel whose lanes do not
// read one run of 16 consecutive elements (padding, a panel across two
// rows, a stride): each half of 8 lanes reads a run of consecutive
// elements, every other element, or element by element.
//
// `depthwise_row` computes one output row of a depthwise convolution with
// every tap at once (see DepthwiseRow); the vector body keeps each output's
// tap order, so it gives the scalar bits.
//
// `bias_relu` finishes a row: y[o] = y[o] + bias, then, when asked, the
// Relu of a separate node (0 > v ? 0 : v, so NaN and -0 pass unchanged).
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <string_view>

#include "dovra-support/cpu_features.hpp"

namespace dovra::ep_cpu::conv {

// One output row of a depthwise convolution: output o is, from acc = 0,
// acc = fma(w[r][j], in[r][c], acc) for the kernel rows r < rows (those that
// fall inside the plane) and taps j < kw in order, skipping taps whose input
// column c = o*stride + j*dilation - pad lies outside [0, width). Reads
// stay below `x_end`.
struct DepthwiseRow {
  const float* const* in;  // the input row each kernel row reads
  const float* const* w;   // that kernel row's kw weights
  uint64_t rows = 0, kw = 0, out_w = 0, stride = 1, dilation = 1;
  int64_t pad = 0, width = 0;
  const float* x_end = nullptr;
};

inline float depthwise_output(const DepthwiseRow& r, uint64_t o) {
  float acc = 0.0f;
  const int64_t first = static_cast<int64_t>(o * r.stride) - r.pad;
  for (uint64_t k = 0; k < r.rows; ++k)
    for (uint64_t j = 0; j < r.kw; ++j) {
      const int64_t c = first + static_cast<int64_t>(j * r.dilation);
      if (c >= 0 && c < r.width) acc = std::fma(r.w[k][j], r.in[k][c], acc);
    }
  return acc;
}

// Where the 16 lanes of a panel step read in a plane.
struct PanelLanes {
  int32_t at[16];  // each lane's element, -1 for padding
  // Per half of 8 lanes: how they read (Elements: through `at`), and from
  // where (at[8 * half]) when a Run or Every2nd. A PaddedRun's lanes that
  // read are consecutive from run_origin[half] (the element lane 0 of the
  // half would read, possibly before the plane), the others are padding;
  // Padding reads nothing.
  enum class Half : uint8_t { Elements, Run, Every2nd, PaddedRun, Padding } half[2];
  int32_t run_origin[2];
};

struct ConvVariant {
  std::string_view name;
  support::IsaTier tier;
  void (*depthwise_row)(const DepthwiseRow& row, float* y);
  void (*bias_relu)(float* y, uint64_t count, float bias, bool relu);
  // dst[l] = at[l] < 0 ? 0 : plane[at[l]] for the 16 lanes of a panel step.
  void (*lanes16)(float* dst, const float* plane, const PanelLanes& lanes);
  // dst[l] = src[2 * l] for l < 16 (src[0..31] readable).
  void (*every2nd16)(float* dst, const float* src);
  // dst[i * stride] = dst[i * stride] + src[i] for i < count: one row of a
  // column-to-image scatter. Nothing outside the first to the last element
  // written is touched.
  void (*add_strided)(float* dst, const float* src, uint64_t count, uint64_t stride);
};

std::span<const ConvVariant> conv_variants();
const ConvVariant& best_conv_variant();

void f32_conv_depthwise_row__scalar(const DepthwiseRow& row, float* y);
void f32_conv_depthwise_row__avx2(const DepthwiseRow& row, float* y);
void f32_conv_bias_relu__scalar(float* y, uint64_t count, float bias, bool relu);
void f32_conv_bias_relu__avx2(float* y, uint64_t count, float bias, bool relu);
void f32_conv_lanes16__scalar(float* dst, const float* plane, const PanelLanes& lanes);
void f32_conv_lanes16__avx2(float* dst, const float* plane, const PanelLanes& lanes);
void f32_conv_every2nd16__scalar(float* dst, const float* src);
void f32_conv_every2nd16__avx2(float* dst, const float* src);
void f32_conv_add_strided__scalar(float* dst, const float* src, uint64_t count, uint64_t stride);
void f32_conv_add_strided__avx2(float* dst, const float* src, uint64_t count, uint64_t stride);

// The Relu a separate node applies.
inline float relu_value(float v) { return 0.0f > v ? 0.0f : v; }

}  // namespace dovra::ep_cpu::conv
