#include "dovra-ep-cpu/kernels/contrib_support/contrib_support.hpp"

#include <fmt/format.h>

#include <new>
#include <stdexcept>

#include "dovra-ep-cpu/kernels/gemm/operator_errors.hpp"

namespace dovra::ep_cpu {
namespace {

// Reserves first so that a request the allocator refuses (or that exceeds
// what a vector can hold) becomes an error here, then fills.
template <class T>
ep::EpResult<std::vector<T>> alloc_filled(uint64_t n, T value, std::string_view label) {
  std::vector<T> v;
  if (n == 0) return v;
  try {
    if (n > v.max_size()) throw std::length_error("too many elements");
    v.reserve(static_cast<size_t>(n));
  } catch (const std::bad_alloc&) {
    return support::err(sparse_kv_gather_error(fmt::format("failed to allocate {} elements for {}", n, label)));
  } catch (const std::length_error&) {
    return support::err(sparse_kv_gather_error(fmt::format("failed to allocate {} elements for {}", n, label)));
  }
  v.assign(static_cast<size_t>(n), value);
  return v;
}

}  // namespace

ep::EpResult<std::vector<uint8_t>> sparse_kv_alloc_validity(uint64_t n) {
  return alloc_filled<uint8_t>(n, 0, "selected validity");
}
ep::EpResult<std::vector<float>> sparse_attention_alloc_filled(uint64_t n, float value, std::string_view label) {
  return alloc_filled<float>(n, value, label);
}
ep::EpResult<std::vector<uint8_t>> sparse_attention_alloc_bytes(uint64_t n, std::string_view label) {
  return alloc_filled<uint8_t>(n, 0, label);
}
ep::EpResult<std::vector<uint64_t>> sparse_attention_alloc_u64(uint64_t n, std::string_view label) {
  return alloc_filled<uint64_t>(n, 0, label);
}
ep::EpResult<std::vector<int32_t>> sparse_attention_alloc_i32_neg1(uint64_t n, std::string_view label) {
  return alloc_filled<int32_t>(n, -1, label);
}

ep::EpError sparse_kv_gather_error(std::string_view m) { return operator_error("SparseKvGather", m); }
ep::EpError sparse_kv_gather_error_from_string(std::string m) { return sparse_kv_gather_error(m); }
ep::EpError varlen_attention_error(std::string_view m) { return operator_error("VarlenAttention", m); }
ep::EpError varlen_attention_error_from_string(std::string m) { return varlen_attention_error(m); }
std::string varlen_admission_reason(std::string_view m) { return fmt::format("VarlenAttention: {}", m); }
ep::EpError block_quantized_moe_error(std::string_view m) { return operator_error("BlockQuantizedMoE", m); }
ep::EpError block_quantized_moe_error_from_string(std::string m) { return block_quantized_moe_error(m); }
ep::EpError block_quantized_matmul_error(std::string_view m) {
  return ep::EpError::kernel_failed(fmt::format("{}::{}: {}", "pkg.dovra", "BlockQuantizedMatMul", m));
}
ep::EpError block_quantized_matmul_error_from_string(std::string m) { return block_quantized_matmul_error(m); }
ep::EpError compressed_sparse_attention_error(std::string_view m) {
  return operator_error("CompressedSparseAttention", m);
}
ep::EpError compressed_sparse_attention_error_from_string(std::string m) {
  return compressed_sparse_attention_error(m);
}
ep::EpError compressed_sparse_attention_unsupported(std::string_view m) {
  return ep::EpError::kernel_failed(fmt::format("{}: Unsupported: {}", "CompressedSparseAttention", m));
}
ep::EpError compressed_sparse_attention_unsupported_from_string(std::string m) {
  return compressed_sparse_attention_unsupported(m);
}

std::string fc3_format_required_message() { return "fc3_experts_weights requires the fc3_format attribute"; }

}  // namespace dovra::ep_cpu
