// VarlenAttention's factory and execution: the shape and offset checks, then
// the packed-sequence driver.
#include "dovra-ep-cpu/ops/varlen_attention.hpp"

#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "dovra-ep-cpu/attributes.hpp"
#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/contrib_support/contrib_support.hpp"
#include "dovra-ep-cpu/kernels/varlen_attention/varlen_driver.hpp"
#include "dovra-support/result.hpp"
#include "dovra-support/text.hpp"
#include "dovra-ep-cpu/element_types.hpp"

namespace dovra::ep_cpu {

namespace {

constexpr std::string_view kVarlenAttentionOp = "VarlenAttention";

ep::EpResult<void> refuse_varlen(std::string text) { return support::err(varlen_attention_error_from_string(std::move(text))); }

// Steps 2 and 3 of execution: element types and ranks of Q, K and V.
ep::EpResult<void> check_varlen_qkv(std::span<const ep::TensorView> in) {
  for (size_t i = 0; i < 3; ++i) {
    if (!is_half_or_single(in[i].dtype))
      return refuse_varlen(fmt::format("input {} must be Float32, Float16, or BFloat16, got {}", i,
                                ir::data_type_name(in[i].dtype)));
    if (i > 0 && in[i].dtype != in[0].dtype) return refuse_varlen("Q, K, and V must use the same floating dtype");
    if (in[i].dims.size() != 3)
      return refuse_varlen(fmt::format("input {} must be rank 3 [tokens,heads,dim], got {}", i, packed_attention_dims(in[i].dims)));
  }
  const auto &q = in[0].dims, &k = in[1].dims, &v = in[2].dims;
  if (k[0] != v[0] || k[1] != v[1])
    return refuse_varlen(fmt::format("key/value token and head dimensions must match, got K {}, V {}", packed_attention_dims(in[1].dims),
                              packed_attention_dims(in[2].dims)));
  if (q[2] != k[2]) return refuse_varlen(fmt::format("query/key head dimensions must match, got {} and {}", q[2], k[2]));
  if (q[1] == 0 || k[1] == 0 || q[1] % k[1] != 0)
    return refuse_varlen(fmt::format("query heads {} must be a positive multiple of KV heads {}", q[1], k[1]));
  return support::ok;
}

}  // namespace

std::string packed_attention_dims(std::span<const uint64_t> dims) {
  return support::display_list(std::vector<uint64_t>(dims.begin(), dims.end()));
}

ep::EpResult<void> run_packed_attention(std::string_view op, std::span<const ep::TensorView> in,
                                        const ep::TensorViewMut& out, VarlenRun run) {
  const F32Input q = DOVRA_TRY(kernel_input_as_f32(op, in[0]));
  const F32Input k = DOVRA_TRY(kernel_input_as_f32(op, in[1]));
  const F32Input v = DOVRA_TRY(kernel_input_as_f32(op, in[2]));
  run.q = q.values();
  run.k = k.values();
  run.v = v.values();
  const uint64_t count = static_cast<uint64_t>(run.cu_seqlens_q.back()) * run.q_heads * run.v_head_dim;
  const std::span<const float> sources[] = {run.q, run.k, run.v};
  F32OutputBuffer result(op, out, count, sources);
  DOVRA_TRY(run_varlen_attention(run, result.values()));
  return result.finish();
}

CreateResult create_varlen_attention(const ir::Node& node, InputShapes) {
  VarlenAttentionConfig c;
  if (const float* softcap = lenient_float_attribute(node, "softcap")) {
    if (*softcap < 0.0f) return support::err(varlen_attention_error("softcap must be non-negative"));
    c.softcap = *softcap;
    c.softcap_enabled = *softcap != 0.0f;  // NaN counts as given
  }
  if (const float* scale = lenient_float_attribute(node, "scale")) {
    // A negative or non-finite scale turns every logit into NaN and every
    // output into 0: refused with the node named, not run.
    if (!std::isfinite(*scale) || *scale < 0.0f)
      return support::err(varlen_attention_error_from_string(
          fmt::format("node '{}': scale must be finite and non-negative, got {}", node.name, *scale)));
    c.has_scale = true;
    c.scale = *scale;
  }
  if (const int64_t* causal = lenient_int_attribute(node, "is_causal")) c.is_causal = *causal != 0;
  return box_kernel(VarlenAttentionKernel(c));
}

ep::EpResult<void> VarlenAttentionKernel::execute(std::span<const ep::TensorView> in,
                                                  std::span<ep::TensorViewMut> out) const {
  DOVRA_TRY(check_arity(kVarlenAttentionOp, in.size(), 5, 6, out.size(), 1));
  DOVRA_TRY(check_varlen_qkv(in));
  const uint64_t tq = in[0].dims[0], hq = in[0].dims[1], d = in[0].dims[2];
  const uint64_t tk = in[1].dims[0], hkv = in[1].dims[1], dv = in[2].dims[2];
  const std::vector<uint64_t> expected{tq, hq, dv};
  if (!std::equal(out[0].dims.begin(), out[0].dims.end(), expected.begin(), expected.end()))
    return refuse_varlen(fmt::format("output shape {} must be {}",
                              support::display_list(std::vector<uint64_t>(out[0].dims.begin(), out[0].dims.end())),
                              support::display_list(expected)));
  const std::vector<int64_t> cu_q = DOVRA_TRY(validate_cu_seqlens(in[3], "cu_seqlens_q", tq));
  const std::vector<int64_t> cu_kv = DOVRA_TRY(validate_cu_seqlens(in[4], "cu_seqlens_kv", tk));
  if (cu_q.size() != cu_kv.size())
    return refuse_varlen(fmt::format("cu_seqlens_q and cu_seqlens_kv lengths differ: {} vs {}", cu_q.size(), cu_kv.size()));
  std::vector<int64_t> nonpad;
  const bool has_nonpad = in.size() == 6 && optional_input_present(in, 5);
  if (has_nonpad) {
    nonpad = DOVRA_TRY(read_index_input_i64(in[5]));
    if (nonpad.size() != cu_q.size() - 1)
      return refuse_varlen(fmt::format("nonpad_kv_seqlen length {} must equal batch {}", nonpad.size(), cu_q.size() - 1));
  }
  VarlenRun run;
  run.scale = config_.has_scale ? config_.scale : 1.0f / std::sqrt(static_cast<float>(d));
  run.softcap_enabled = config_.softcap_enabled;
  run.softcap = config_.softcap;
  run.cu_seqlens_q = cu_q;
  run.cu_seqlens_kv = cu_kv;
  run.has_nonpad = has_nonpad;
  run.nonpad_kv_seqlen = nonpad;
  run.q_heads = hq;
  run.kv_heads = hkv;
  run.head_dim = d;
  run.v_head_dim = dv;
  run.is_causal = config_.is_causal;
  return run_packed_attention(kVarlenAttentionOp, in, out[0], run);
}

}  // namespace dovra::ep_cpu
