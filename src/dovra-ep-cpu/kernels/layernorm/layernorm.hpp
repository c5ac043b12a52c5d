// Layer normalisation of the rows from an axis on: mean, population
// variance by a second pass over the deviations, inv = 1 / sqrt(variance +
// epsilon), y = ((x - mean) * inv) * scale (+ bias), all in f32.
//
// Both sums run strictly in element order from -0.0, so a row's statistics
// do not depend on the machine; only the element-wise pass is vectorised,
// with the same two or three roundings per element as the scalar form.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dovra-ep-api/kernel.hpp"

namespace dovra::ep_cpu {

struct LayerNormOutput {
  std::vector<float> y;            // like x
  std::vector<float> mean;         // one per row
  std::vector<float> inv_std_dev;  // one per row
};

// Rows are the product of dims before the axis, each the contiguous
// norm_size = product of dims from the axis on. Scale and bias are flat
// vectors of norm_size elements. Messages begin "LayerNormalization:".
ep::EpResult<LayerNormOutput> layer_norm_f32(std::span<const float> x,
                                             std::span<const uint64_t> dims,
                                             std::span<const float> scale,
                                             std::optional<std::span<const float>> bias,
                                             float epsilon, int64_t axis);

// The element-wise pass of one row: y[j] = ((x[j] - mean) * inv) * scale[j]
// (+ bias[j] when bias is not null).
using LayerNormScaleFn = void (*)(const float* x, float* y, uint64_t n, float mean, float inv,
                                  const float* scale, const float* bias);
void layer_norm_scale_row__scalar(const float* x, float* y, uint64_t n, float mean, float inv,
                                  const float* scale, const float* bias);
void layer_norm_scale_row__avx2(const float* x, float* y, uint64_t n, float mean, float inv,
                                const float* scale, const float* bias);

}  // namespace dovra::ep_cpu
