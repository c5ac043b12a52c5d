// The packed-sequence attention driver VarlenAttention, PackedVarlenAttention
// and PackedMultiHeadAttention share: sequences of different lengths lie back
// to back along one token axis ([tokens, heads, dim]), cumulative offset
// vectors (cu_seqlens) say where each starts, and every sequence attends only
// to itself through the scaled-dot-product core.
//
// Sequences and heads run in parallel on the task runtime, cut into pieces
// (query rows of one head of one sequence) of similar work by the sizes
// alone, never by the thread count. A piece runs the core's own batch entry
// on its rows, and a row's arithmetic does not depend on which rows share its
// call, so every row is what the whole sequence through the core would give,
// bit for bit on any number of threads; no padding is ever computed.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "dovra-ep-api/kernel.hpp"
#include "dovra-ep-api/tensor_view.hpp"

namespace dovra::ep_cpu {

struct VarlenRun {
  bool split_scale = true;  // sqrt(scale) on both operands, else scale on the product
  float scale = 1.0f;
  bool softcap_enabled = false;
  float softcap = 0.0f;
  // Token-major [T, heads, dim].
  std::span<const float> q;
  std::span<const float> k;
  std::span<const float> v;
  // Validated offsets of equal length B + 1 (validate_cu_seqlens).
  std::span<const int64_t> cu_seqlens_q;
  std::span<const int64_t> cu_seqlens_kv;
  // Keys in use per sequence, B values; absent when has_nonpad is false.
  bool has_nonpad = false;
  std::span<const int64_t> nonpad_kv_seqlen;
  uint64_t q_heads = 0;
  uint64_t kv_heads = 0;
  uint64_t head_dim = 0;
  uint64_t v_head_dim = 0;
  // End-aligned causality: query row i of a sequence sees key j when
  // j <= i + (keys in use − query rows).
  bool is_causal = false;
  // The core's row-parallel path (vector bodies, zero weights past the
  // causal limit skipped) where the processor has it; otherwise the serial
  // path (scalar sums in index and key order, every key's value row summed).
  bool allow_parallel = false;
};

// A cu_seqlens input as offsets, checked whole before anything else reads
// it: rank 1, at least [0, total], first 0, no negative value, non-decreasing,
// last equal to `total`. Failures begin "VarlenAttention: " and name `name`
// and the offending index.
ep::EpResult<std::vector<int64_t>> validate_cu_seqlens(const ep::TensorView& view, std::string_view name,
                                                       uint64_t total);

// The attention of every sequence into `out`, [Tq, q_heads, v_head_dim]
// token-major with Tq the last query offset. The nonpad lengths are checked
// before the first value is written; on failure `out` is untouched.
ep::EpResult<void> run_varlen_attention(const VarlenRun& run, std::span<float> out);

// Tokens [start, start + c) of a token-major [T, h, d] list, head-major
// [h, c, d].
std::vector<float> gather_token_heads(std::span<const float> src, uint64_t start, uint64_t c, uint64_t h,
                                      uint64_t d);

}  // namespace dovra::ep_cpu
