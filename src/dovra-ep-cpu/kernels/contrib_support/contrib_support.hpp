// Small routines the contrib and custom kernels share: allocations that
// report exhausted memory as a kernel failure instead of ending the process
// (the sparse-attention kernels size buffers from their inputs), the error
// builders of several custom kernels, and a fixed message of the
// block-quantised expert kernel. Each builder comes as a borrowed-text and an
// owned-text form giving the same error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dovra-ep-api/kernel.hpp"

namespace dovra::ep_cpu {

// n elements set to their initial value, or "SparseKvGather: failed to
// allocate {n} elements for {label}" when the memory cannot be had (whichever
// kernel asks). n = 0 allocates nothing and cannot fail.
ep::EpResult<std::vector<uint8_t>> sparse_kv_alloc_validity(uint64_t n);  // label "selected validity"
ep::EpResult<std::vector<float>> sparse_attention_alloc_filled(uint64_t n, float value, std::string_view label);
ep::EpResult<std::vector<uint8_t>> sparse_attention_alloc_bytes(uint64_t n, std::string_view label);
ep::EpResult<std::vector<uint64_t>> sparse_attention_alloc_u64(uint64_t n, std::string_view label);
ep::EpResult<std::vector<int32_t>> sparse_attention_alloc_i32_neg1(uint64_t n, std::string_view label);

// "SparseKvGather: {message}".
ep::EpError sparse_kv_gather_error(std::string_view message);
ep::EpError sparse_kv_gather_error_from_string(std::string message);
// "VarlenAttention: {message}".
ep::EpError varlen_attention_error(std::string_view message);
ep::EpError varlen_attention_error_from_string(std::string message);
// The admission reason text "VarlenAttention: {message}".
std::string varlen_admission_reason(std::string_view message);
// "BlockQuantizedMoE: {message}".
ep::EpError block_quantized_moe_error(std::string_view message);
ep::EpError block_quantized_moe_error_from_string(std::string message);
// "pkg.dovra::BlockQuantizedMatMul: {message}".
ep::EpError block_quantized_matmul_error(std::string_view message);
ep::EpError block_quantized_matmul_error_from_string(std::string message);
// "CompressedSparseAttention: {message}".
ep::EpError compressed_sparse_attention_error(std::string_view message);
ep::EpError compressed_sparse_attention_error_from_string(std::string message);
// "CompressedSparseAttention: Unsupported: {message}".
ep::EpError compressed_sparse_attention_unsupported(std::string_view message);
ep::EpError compressed_sparse_attention_unsupported_from_string(std::string message);

// "fc3_experts_weights requires the fc3_format attribute".
std::string fc3_format_required_message();

}  // namespace dovra::ep_cpu
