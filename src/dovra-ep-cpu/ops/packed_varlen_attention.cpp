// PackedVarlenAttention's factory and execution: head counts from the
// attributes, rank-2 or rank-3 Q/K/V, then the packed-sequence driver.
#include <cmath>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "dovra-ep-cpu/attributes.hpp"
#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/varlen_attention/varlen_driver.hpp"
#include "dovra-ep-cpu/ops/varlen_attention.hpp"
#include "dovra-support/result.hpp"
#include "dovra-support/text.hpp"
#include "dovra-ep-cpu/element_types.hpp"

namespace dovra::ep_cpu {

namespace {

constexpr std::string_view kPackedVarlenAttentionOp = "PackedVarlenAttention";

ep::EpResult<void> refuse_packed_varlen(std::string text) {
  return support::err(packed_varlen_attention_error_from_string(std::move(text)));
}

struct PackedLayout {
  uint64_t tokens = 0, head_size = 0, rank = 0;
};

// (tokens, head size, rank) of a rank-2 [T, heads * d] or rank-3 [T, heads, d]
// input.
ep::EpResult<PackedLayout> packed_varlen_layout(const ep::TensorView& view, std::string_view name, uint64_t heads) {
  const auto& dims = view.dims;
  if (dims.size() == 2) {
    if (dims[1] % heads != 0)
      return support::err(packed_varlen_attention_error_from_string(fmt::format(
          "{} rank-2 hidden size {} is not divisible by head count {}", name, dims[1], heads)));
    return PackedLayout{dims[0], dims[1] / heads, 2};
  }
  if (dims.size() == 3) {
    if (dims[1] != heads)
      return support::err(packed_varlen_attention_error_from_string(fmt::format(
          "{} rank-3 head dimension {} must equal head count {}", name, dims[1], heads)));
    return PackedLayout{dims[0], dims[2], 3};
  }
  return support::err(packed_varlen_attention_error_from_string(
      fmt::format("{} must be rank 2 or 3, got shape {}", name, packed_attention_dims(dims))));
}

}  // namespace

ep::EpError packed_varlen_attention_error(std::string_view message) {
  return kernel_failed(fmt::format("pkg.dovra::PackedVarlenAttention: {}", message));
}
ep::EpError packed_varlen_attention_error_from_string(std::string message) {
  return packed_varlen_attention_error(message);
}

CreateResult create_packed_varlen_attention(const ir::Node& node, InputShapes) {
  PackedVarlenAttentionConfig c;
  const int64_t* heads = lenient_int_attribute(node, "num_heads");
  if (heads == nullptr) return support::err(packed_varlen_attention_error("missing required int attribute 'num_heads'"));
  if (*heads <= 0)
    return support::err(packed_varlen_attention_error_from_string(
        fmt::format("{} must be positive, got {}", "num_heads", *heads)));
  c.num_heads = *heads;
  if (const int64_t* kv = lenient_int_attribute(node, "kv_num_heads")) {
    if (*kv <= 0)
      return support::err(
          packed_varlen_attention_error_from_string(fmt::format("kv_num_heads must be positive, got {}", *kv)));
    c.has_kv_num_heads = true;
    c.kv_num_heads = *kv;
  }
  if (const float* softcap = lenient_float_attribute(node, "softcap")) {
    c.softcap = *softcap;
    c.softcap_enabled = *softcap != 0.0f;
  }
  if (const float* scale = lenient_float_attribute(node, "scale")) {
    c.has_scale = true;
    c.scale = *scale;
  }
  if (const int64_t* causal = lenient_int_attribute(node, "is_causal")) c.is_causal = *causal != 0;
  return box_kernel(PackedVarlenAttentionKernel(c));
}

ep::EpResult<void> PackedVarlenAttentionKernel::execute(std::span<const ep::TensorView> in,
                                                        std::span<ep::TensorViewMut> out) const {
  DOVRA_TRY(check_arity(kPackedVarlenAttentionOp, in.size(), 5, 5, out.size(), 1));
  if (!is_half_or_single(in[0].dtype))
    return refuse_packed_varlen(fmt::format("Q/K/V dtype {} not supported (expected f32, f16, or bf16)",
                              ir::data_type_name(in[0].dtype)));
  if (in[1].dtype != in[0].dtype || in[2].dtype != in[0].dtype)
    return refuse_packed_varlen("Q, K, and V must use the same floating dtype");
  if (in[3].dtype != ir::DataType::Int32 || in[4].dtype != ir::DataType::Int32)
    return refuse_packed_varlen("cu_seqlens_q and cu_seqlens_kv must be int32");
  const uint64_t h = static_cast<uint64_t>(config_.num_heads);
  const uint64_t hkv = config_.has_kv_num_heads ? static_cast<uint64_t>(config_.kv_num_heads) : h;
  if (h % hkv != 0) return refuse_packed_varlen(fmt::format("num_heads {} must be a positive multiple of kv_num_heads {}", h, hkv));
  const PackedLayout q = DOVRA_TRY(packed_varlen_layout(in[0], "query", h));
  const PackedLayout k = DOVRA_TRY(packed_varlen_layout(in[1], "key", hkv));
  const PackedLayout v = DOVRA_TRY(packed_varlen_layout(in[2], "value", hkv));
  if (q.head_size != k.head_size)
    return refuse_packed_varlen(fmt::format("query head_size {} != key head_size {}", q.head_size, k.head_size));
  if (k.tokens != v.tokens) return refuse_packed_varlen(fmt::format("key token count {} != value token count {}", k.tokens, v.tokens));
  const std::vector<int64_t> cu_q = DOVRA_TRY(validate_cu_seqlens(in[3], "cu_seqlens_q", q.tokens));
  const std::vector<int64_t> cu_kv = DOVRA_TRY(validate_cu_seqlens(in[4], "cu_seqlens_kv", k.tokens));
  if (cu_q.size() != cu_kv.size())
    return refuse_packed_varlen(fmt::format("cu_seqlens_q length {} != cu_seqlens_kv length {}", cu_q.size(), cu_kv.size()));
  const std::vector<uint64_t> expected =
      q.rank == 3 ? std::vector<uint64_t>{q.tokens, h, v.head_size} : std::vector<uint64_t>{q.tokens, h * v.head_size};
  if (out[0].dtype != in[0].dtype || !std::equal(out[0].dims.begin(), out[0].dims.end(), expected.begin(), expected.end()))
    return refuse_packed_varlen(fmt::format("output must use dtype {} and shape {}, got {} {}", ir::data_type_name(in[0].dtype),
                              support::display_list(expected), ir::data_type_name(out[0].dtype),
                              packed_attention_dims(out[0].dims)));
  VarlenRun run;
  run.scale = config_.has_scale ? config_.scale : 1.0f / std::sqrt(static_cast<float>(q.head_size));
  run.softcap_enabled = config_.softcap_enabled;
  run.softcap = config_.softcap;
  run.cu_seqlens_q = cu_q;
  run.cu_seqlens_kv = cu_kv;
  run.q_heads = h;
  run.kv_heads = hkv;
  run.head_dim = q.head_size;
  run.v_head_dim = v.head_size;
  run.is_causal = config_.is_causal;
  return run_packed_attention(kPackedVarlenAttentionOp, in, out[0], run);
}

}  // namespace dovra::ep_cpu
