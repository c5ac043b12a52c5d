// The fused first pass of residual RMS normalisation: s = x + skip (+ bias)
// stored, and the sum of s squared returned, in one sweep over the row.
//
// The portable body and its AVX2 twin keep eight accumulators by position
// mod 8 (square and sum rounded separately) and give identical values; the
// AVX-512 body sums with fused multiply-adds and may differ in the last
// bits.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "dovra-ep-api/kernel.hpp"
#include "dovra-support/cpu_features.hpp"

namespace dovra::ep_cpu {

// bias may be null.
using AddSkipSumSquaresFn = float (*)(const float* x, const float* skip, const float* bias,
                                      float* dst, uint64_t n);
float add_skip_sum_squares__scalar(const float* x, const float* skip, const float* bias,
                                     float* dst, uint64_t n);
float add_skip_sum_squares__avx2(const float* x, const float* skip, const float* bias, float* dst,
                                 uint64_t n);
float add_skip_sum_squares__avx512(const float* x, const float* skip, const float* bias,
                                   float* dst, uint64_t n);
// The AVX-512 body on emulated lanes (support::emulate_avx512_for_testing).
float add_skip_sum_squares__avx512_emulated(const float* x, const float* skip, const float* bias,
                                            float* dst, uint64_t n);

struct AddSkipVariant {
  std::string_view name;
  support::IsaTier tier;
  AddSkipSumSquaresFn body;
};
std::span<const AddSkipVariant> add_skip_variants();
AddSkipSumSquaresFn best_add_skip_sum_squares();

// The skip's element strides aligned to X's dims (right-aligned; 0 where the
// skip's dim is 1 or missing). Fails with the operator's broadcast message.
ep::EpResult<std::vector<uint64_t>> skip_broadcast_strides(std::span<const uint64_t> skip_dims,
                                                           std::span<const uint64_t> x_dims);

}  // namespace dovra::ep_cpu
