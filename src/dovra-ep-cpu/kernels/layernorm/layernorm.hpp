// Layer normalisation of the rows from an axis on: mean, population
// variance by a second pass over the deviations, inv = 1 / sqrt(variance +
// epsilon), y = ((x - mean) * inv) * scale (+ bias), all in f32.
//
// Both sums of a row run strictly in element order from -0.0, so a row's
// statistics do not depend on the machine. The AVX2 statistics body keeps
// that order: it works on eight rows at once, one row per lane, each lane
// adding its row's elements one after the other. Rows are independent, so
// splitting them over the task pool changes no bit either.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "dovra-ep-api/kernel.hpp"
#include "dovra-support/cpu_features.hpp"

namespace dovra::ep_cpu {

// Rows are the product of dims before the axis, each the contiguous
// norm_size = product of dims from the axis on.
struct LayerNormGeometry {
  uint64_t rows = 0;
  uint64_t norm_size = 0;
};

// The axis, empty-axis, scale and bias checks in that order. Messages begin
// "LayerNormalization:".
ep::EpResult<LayerNormGeometry> layer_norm_geometry(std::span<const uint64_t> dims,
                                                    uint64_t scale_count,
                                                    std::optional<uint64_t> bias_count,
                                                    int64_t axis);

// `count` consecutive rows of n elements from x into y, their statistics
// into mean[0 .. count) and inv[0 .. count). bias may be null.
void layer_norm_rows(const float* x, uint64_t count, uint64_t n, const float* scale,
                     const float* bias, float epsilon, float* y, float* mean, float* inv);
// Every row of x, split over the task pool when the work is large.
void layer_norm_all_rows(const float* x, uint64_t rows, uint64_t n, const float* scale,
                         const float* bias, float epsilon, float* y, float* mean, float* inv);
// Rows per task piece for rows of n elements: enough rows for the pool to
// be worth it, a multiple of 8 so vector groups stay full.
uint64_t layer_norm_rows_per_piece(uint64_t n);

// Mean and inv of `count` consecutive rows of n elements.
using LayerNormStatsFn = void (*)(const float* x, uint64_t count, uint64_t n, float epsilon,
                                  float* mean, float* inv);
void layer_norm_stats__scalar(const float* x, uint64_t count, uint64_t n, float epsilon,
                              float* mean, float* inv);
void layer_norm_stats__avx2(const float* x, uint64_t count, uint64_t n, float epsilon,
                            float* mean, float* inv);

// The element-wise pass of one row: y[j] = ((x[j] - mean) * inv) * scale[j]
// (+ bias[j] when bias is not null).
using LayerNormScaleFn = void (*)(const float* x, float* y, uint64_t n, float mean, float inv,
                                  const float* scale, const float* bias);
void layer_norm_scale_row__scalar(const float* x, float* y, uint64_t n, float mean, float inv,
                                  const float* scale, const float* bias);
void layer_norm_scale_row__avx2(const float* x, float* y, uint64_t n, float mean, float inv,
                                const float* scale, const float* bias);

struct LayerNormVariant {
  std::string_view name;
  support::IsaTier tier;
  LayerNormStatsFn stats;
  LayerNormScaleFn scale_row;
};
std::span<const LayerNormVariant> layer_norm_variants();
const LayerNormVariant& best_layer_norm_variant();

}  // namespace dovra::ep_cpu
