// PackedMultiHeadAttention (com.microsoft): packed [tokens, hidden] Q/K/V
// whose sequences each attend to themselves, run through the packed-sequence
// driver with one offset list for queries and keys.
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/varlen_attention/varlen_driver.hpp"
#include "dovra-ep-cpu/ops/varlen_attention.hpp"
#include "dovra-support/result.hpp"
#include "dovra-support/text.hpp"
#include "dovra-ep-cpu/element_types.hpp"

namespace dovra::ep_cpu {

namespace {

constexpr std::string_view kPackedMultiHeadAttentionOp = "PackedMultiHeadAttention";

ep::EpResult<void> refuse_packed_mha(std::string text) {
  return support::err(packed_multi_head_attention_error_from_string(std::move(text)));
}

// Steps 2 to 7: the unsupported inputs, Q/K/V element types and shapes.
ep::EpResult<void> check_packed_qkv(std::span<const ep::TensorView> in, uint64_t n) {
  if (optional_input_present(in, 3)) return refuse_packed_mha("input 3 Q/K/V bias is unsupported");
  if (in.size() == 7 && optional_input_present(in, 6)) return refuse_packed_mha("input 6 attention_bias is unsupported");
  if (!is_half_or_single(in[0].dtype))
    return refuse_packed_mha(fmt::format("Q/K/V dtype {} is unsupported (expected Float32, Float16, or BFloat16)",
                              ir::data_type_name(in[0].dtype)));
  if (in[1].dtype != in[0].dtype || in[2].dtype != in[0].dtype)
    return refuse_packed_mha("Q, K, and V must use the same floating dtype");
  const char* names[] = {"query", "key", "value"};
  for (size_t i = 0; i < 3; ++i)
    if (in[i].dims.size() != 2)
      return refuse_packed_mha(fmt::format("{} must be rank 2 [tokens,hidden], got {}", names[i], packed_attention_dims(in[i].dims)));
  const uint64_t t = in[0].dims[0], hidden = in[0].dims[1], v_hidden = in[2].dims[1];
  if (in[1].dims[0] != t || in[2].dims[0] != t)
    return refuse_packed_mha(fmt::format("Q/K/V token counts must match, got {}, {}, and {}", t, in[1].dims[0], in[2].dims[0]));
  if (in[1].dims[1] != hidden)
    return refuse_packed_mha(fmt::format("query hidden size {} must equal key hidden size {}", hidden, in[1].dims[1]));
  if (hidden == 0 || v_hidden == 0 || n == 0 || hidden % n != 0 || v_hidden % n != 0)
    return refuse_packed_mha(fmt::format(
        "query/key hidden size {} and value hidden size {} must be positive and divisible by num_heads {}", hidden,
        v_hidden, n));
  return support::ok;
}

// Steps 8 and 9: token_offset and the offset list's length.
ep::EpResult<void> check_offsets(const ep::TensorView& token_offset, const ep::TensorView& cu, uint64_t tokens) {
  if (token_offset.dtype != ir::DataType::Int32 || token_offset.dims.size() != 2)
    return refuse_packed_mha("token_offset must be rank-2 Int32");
  if (cu.dtype != ir::DataType::Int32 || cu.dims.size() != 1)
    return refuse_packed_mha("cumulative_sequence_length must be rank-1 Int32");
  const uint64_t b = token_offset.dims[0], s = token_offset.dims[1];
  if (cu.dims[0] != b + 1)
    return refuse_packed_mha(
        fmt::format("cumulative_sequence_length length {} must equal token_offset batch {} + 1", cu.dims[0], b));
  uint64_t padded = 0;
  if (__builtin_mul_overflow(b, s, &padded)) return refuse_packed_mha("token_offset shape element count overflow");
  if (padded < tokens)
    return refuse_packed_mha(fmt::format("token_offset covers {} padded positions, fewer than {} packed tokens", padded, tokens));
  return support::ok;
}

}  // namespace

ep::EpError packed_multi_head_attention_error(std::string_view message) {
  return kernel_failed(fmt::format("com.microsoft::PackedMultiHeadAttention: {}", message));
}
ep::EpError packed_multi_head_attention_error_from_string(std::string message) {
  return packed_multi_head_attention_error(message);
}

ep::EpResult<PackedMultiHeadAttentionConfig> PackedMultiHeadAttentionConfig::from_node(const ir::Node& node) {
  PackedMultiHeadAttentionConfig c;
  const ir::AttributeValue* heads = node.attribute("num_heads");
  const int64_t* n = heads != nullptr ? std::get_if<int64_t>(&heads->v) : nullptr;
  if (n == nullptr) return support::err(packed_multi_head_attention_error("missing required int attribute 'num_heads'"));
  if (*n <= 0)
    return support::err(
        packed_multi_head_attention_error_from_string(fmt::format("num_heads must be positive, got {}", *n)));
  c.num_heads = *n;
  if (const ir::AttributeValue* scale = node.attribute("scale")) {
    const float* f = std::get_if<float>(&scale->v);
    if (f == nullptr) return support::err(packed_multi_head_attention_error("scale attribute must be a float"));
    if (!std::isfinite(*f)) return support::err(packed_multi_head_attention_error("scale must be finite"));
    c.has_scale = *f > 0.0f;  // 0 and negative values select 1/sqrt(D)
    c.scale = *f;
  }
  return c;
}

CreateResult create_packed_multi_head_attention(const ir::Node& node, InputShapes) {
  return box_kernel(PackedMultiHeadAttentionKernel(DOVRA_TRY(PackedMultiHeadAttentionConfig::from_node(node))));
}

ep::EpResult<void> PackedMultiHeadAttentionKernel::execute(std::span<const ep::TensorView> in,
                                                           std::span<ep::TensorViewMut> out) const {
  DOVRA_TRY(check_arity(kPackedMultiHeadAttentionOp, in.size(), 6, 7, out.size(), 1));
  const uint64_t n = static_cast<uint64_t>(config_.num_heads);
  DOVRA_TRY(check_packed_qkv(in, n));
  const uint64_t t = in[0].dims[0], hidden = in[0].dims[1], v_hidden = in[2].dims[1];
  DOVRA_TRY(check_offsets(in[4], in[5], t));
  if (out[0].dtype != in[0].dtype || out[0].dims.size() != 2 || out[0].dims[0] != t || out[0].dims[1] != v_hidden)
    return refuse_packed_mha(fmt::format("output must use dtype {} and shape [{}, {}], got {} {}", ir::data_type_name(in[0].dtype),
                              t, v_hidden, ir::data_type_name(out[0].dtype), packed_attention_dims(out[0].dims)));
  const std::vector<int64_t> offsets = DOVRA_TRY(validate_cu_seqlens(in[5], "cumulative_sequence_length", t));
  const uint64_t d = hidden / n, dv = v_hidden / n;
  VarlenRun run;
  run.split_scale = false;
  run.scale = config_.has_scale ? config_.scale : 1.0f / std::sqrt(static_cast<float>(d));
  run.cu_seqlens_q = offsets;
  run.cu_seqlens_kv = offsets;
  run.q_heads = run.kv_heads = n;
  run.head_dim = d;
  run.v_head_dim = dv;
  run.allow_parallel = true;
  return run_packed_attention(kPackedMultiHeadAttentionOp, in, out[0], run);
}

}  // namespace dovra::ep_cpu
