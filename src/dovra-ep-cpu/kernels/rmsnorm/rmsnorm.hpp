// Row bodies of root-mean-square normalisation: the sum of squares of a row
// and the scaling y = (x * inv) * scale, with the inverse RMS
// 1 / sqrt(sum / n + epsilon) between them.
//
// The portable sum keeps eight accumulators by position mod 8 (the AVX2
// body is its bit-exact twin: one lane per accumulator, multiply and add
// rounded separately); the AVX-512 body sums with fused multiply-adds in
// four 16-lane accumulators and may differ in the last bits. Every scaling
// body gives the same values (two roundings per element).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "dovra-ep-api/kernel.hpp"
#include "dovra-support/cpu_features.hpp"

namespace dovra::ep_cpu {

float sum_squares__scalar(const float* x, uint64_t n);
float sum_squares__avx2(const float* x, uint64_t n);
float sum_squares__avx512(const float* x, uint64_t n);

void rms_scale_row__scalar(const float* src, float* dst, const float* scale, float inv, uint64_t n);
void rms_scale_row__avx2(const float* src, float* dst, const float* scale, float inv, uint64_t n);
void rms_scale_row__avx512(const float* src, float* dst, const float* scale, float inv, uint64_t n);
// The AVX-512 bodies on emulated lanes (the test emulation of
// support::emulate_avx512_for_testing).
float sum_squares__avx512_emulated(const float* x, uint64_t n);
void rms_scale_row__avx512_emulated(const float* src, float* dst, const float* scale, float inv,
                                    uint64_t n);

struct RmsRowVariant {
  std::string_view name;
  support::IsaTier tier;
  float (*sum_squares)(const float* x, uint64_t n);
  void (*scale_row)(const float* src, float* dst, const float* scale, float inv, uint64_t n);
};
std::span<const RmsRowVariant> rms_row_variants();
const RmsRowVariant& best_rms_row_variant();

// The row's sum of squares by the best body.
float sum_squares_f32(std::span<const float> row);
// dst[j] = (src[j] * inv) * scale[j]; dst and scale hold src.size() values.
void rms_scale_row(std::span<const float> src, std::span<float> dst, std::span<const float> scale,
                   float inv);
// Rows per task piece for rows of n elements (at least 16384 elements).
uint64_t rms_rows_per_piece(uint64_t n);
// 1 / sqrt(sum / n + epsilon), every step rounded to f32.
float inverse_rms(float sum_squares, uint64_t n, float epsilon);
// inverse_rms of rows [first, end) of norm_size elements each, split over
// the task pool when the work is large.
std::vector<float> inv_rms_rows(std::span<const float> x, uint64_t first, uint64_t end,
                                uint64_t norm_size, float epsilon);

}  // namespace dovra::ep_cpu

namespace dovra::ep_cpu {

// dims[from..] has other's length and entries.
bool dims_suffix_equal(std::span<const uint64_t> dims, size_t from,
                       std::span<const uint64_t> other);

// RMS normalisation of the rows from `axis` on, the scale broadcast to X
// (right-aligned; it may vary along dims before the axis too). Messages
// begin "RMSNormalization:" whichever operator calls it.
ep::EpResult<std::vector<float>> rms_norm_f32(std::span<const float> x,
                                              std::span<const uint64_t> x_dims,
                                              std::span<const float> scale,
                                              std::span<const uint64_t> scale_dims, float epsilon,
                                              int64_t axis);

// The checks of rms_norm_f32, then its result written into y (x's length),
// rows split over the task pool when the work is large. Nothing is written
// when a check fails.
ep::EpResult<void> rms_norm_f32_into(std::span<const float> x, std::span<const uint64_t> x_dims,
                                     std::span<const float> scale,
                                     std::span<const uint64_t> scale_dims, float epsilon,
                                     int64_t axis, std::span<float> y);

}  // namespace dovra::ep_cpu
