// Errors of kernels whose every message starts with their operator or stage
// name. The kernels write the message; these put the name in front and wrap
// it as KernelFailed. Also the display names of the block-quantisation
// formats, which the block-quantised expert kernel writes into its messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dovra-ep-api/ep_error.hpp"

namespace dovra::ep_cpu {

// "{name}: {message}" as KernelFailed: the form every builder below shares.
ep::EpError operator_error(std::string_view name, std::string_view message);

// "IndexShare: {message}" (an operator of domain "pkg.dovra").
ep::EpError index_share_error_from_string(std::string message);
ep::EpError index_share_error(std::string_view message);
// "DsaIndexSelect: {message}" (domain "pkg.dovra").
ep::EpError dsa_index_select_error_from_string(std::string message);
ep::EpError dsa_index_select_error(std::string_view message);
// "block dequantization: {message}".
ep::EpError block_dequantization_error(std::string_view message);
// "MatMulNBits: {message}" (domain "com.microsoft").
ep::EpError matmul_nbits_error_from_string(std::string message);
// What the MatMulNBits factory returns for weight_prepacked = 1: this
// provider reads only the standard weight layout.
ep::EpError matmul_nbits_prepacked_layout_error();

enum class BlockQuantFormat : uint8_t {
  Mxfp4 = 0,
  Iq4Nl = 1,
  Iq4Xs = 2,
  Iq3S = 3,
  Iq3Xxs = 4,
  Iq2S = 5,
  Iq2Xs = 6,
  Iq2Xxs = 7,
  Iq1S = 8,
  Iq1M = 9,
  Q2K = 10,
  Q3K = 11,
  Q5K = 12,
  Q6K = 13,
  Q8_0 = 14,
};

// Appends the format's name to `sink`.
void block_quant_format_name(BlockQuantFormat format, std::string& sink);
std::string_view block_quant_format_name(BlockQuantFormat format);

}  // namespace dovra::ep_cpu
