#include "dovra-ep-cpu/kernels/gemm/operator_errors.hpp"

#include <fmt/format.h>

#include "dovra-support/panic.hpp"

namespace dovra::ep_cpu {
namespace {

constexpr std::string_view kFormatNames[] = {
    "Mxfp4", "Iq4Nl", "Iq4Xs", "Iq3S", "Iq3Xxs", "Iq2S", "Iq2Xs", "Iq2Xxs",
    "Iq1S",  "Iq1M",  "Q2K",   "Q3K",  "Q5K",    "Q6K",  "Q8_0",
};

ep::EpError prefixed(std::string_view name, std::string_view message) {
  return ep::EpError::kernel_failed(fmt::format("{}: {}", name, message));
}

}  // namespace

ep::EpError operator_error(std::string_view name, std::string_view message) { return prefixed(name, message); }

ep::EpError index_share_error_from_string(std::string message) {
  return prefixed("IndexShare", message);
}
ep::EpError index_share_error(std::string_view message) { return prefixed("IndexShare", message); }

ep::EpError dsa_index_select_error_from_string(std::string message) {
  return prefixed("DsaIndexSelect", message);
}
ep::EpError dsa_index_select_error(std::string_view message) {
  return prefixed("DsaIndexSelect", message);
}

ep::EpError block_dequantization_error(std::string_view message) {
  return ep::EpError::kernel_failed(fmt::format("block dequantization: {}", message));
}

ep::EpError matmul_nbits_error_from_string(std::string message) {
  return ep::EpError::kernel_failed(fmt::format("MatMulNBits: {}", message));
}

ep::EpError matmul_nbits_prepacked_layout_error() {
  return matmul_nbits_error_from_string(
      "weight_prepacked=1 requires the dovra-ep-cpu 'mlas' feature");
}

std::string_view block_quant_format_name(BlockQuantFormat format) {
  auto code = static_cast<uint8_t>(format);
  DOVRA_ASSERT(code < std::size(kFormatNames), "block quantisation format code out of range");
  return kFormatNames[code];
}

void block_quant_format_name(BlockQuantFormat format, std::string& sink) {
  sink += block_quant_format_name(format);
}

}  // namespace dovra::ep_cpu
