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

// s[i] = (x[i] + skip[i]) + bias[i mod bias.size()], each sum rounded to f32
// in that order; x and skip have one length, the bias divides it.
std::vector<float> skip_bias_sum(std::span<const float> x, std::span<const float> skip,
                                 std::optional<std::span<const float>> bias);

}  // namespace dovra::ep_cpu
