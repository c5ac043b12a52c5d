// Pieces the fused transformer operators share: the bias-along-the-last-axis
// length rule and the residual sum (x + skip) + bias.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "dovra-ep-api/kernel.hpp"

namespace dovra::ep_cpu {

// X's last dim when the bias has exactly that many elements; `op` names the
// operator in the messages.
ep::EpResult<uint64_t> check_bias_last_dim(std::string_view op, std::span<const uint64_t> x_dims,
                                           uint64_t bias_count);

// dst[i] = (x[i] + skip[i]) + bias[i mod bias.size()], each sum rounded to
// f32 in that order; x, skip and dst have one length, the bias divides it,
// and a piece of whole bias periods gives the bits the whole tensor would.
void skip_bias_sum_into(std::span<const float> x, std::span<const float> skip,
                        std::optional<std::span<const float>> bias, std::span<float> dst);
// dst[r + j] = (x[r + j] + skip[r + j]) + bias[j] for rows r of `period`
// elements in n (a null bias adds +0.0 instead); the scalar loop and its
// AVX2 twin.
void skip_bias_rows__scalar(const float* x, const float* skip, const float* bias, float* dst,
                            uint64_t n, uint64_t period);
void skip_bias_rows__avx2(const float* x, const float* skip, const float* bias, float* dst,
                          uint64_t n, uint64_t period);

}  // namespace dovra::ep_cpu
