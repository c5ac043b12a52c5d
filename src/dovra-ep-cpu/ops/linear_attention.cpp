// LinearAttention's factory and execution: validation, the state buffer
// (output 1's own memory when it may hold it), the recurrence per batch
// entry and kv head, and the outputs.
#include "dovra-ep-cpu/ops/linear_attention.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "dovra-ep-cpu/attributes.hpp"
#include "dovra-ep-cpu/direct_output.hpp"
#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/linear_attention/linear_attention_head.hpp"
#include "dovra-support/result.hpp"
#include "dovra-support/text.hpp"

namespace dovra::ep_cpu {

namespace {

constexpr std::string_view kLinearAttentionName = "LinearAttention";
using support::display_list;

std::vector<uint64_t> linear_attention_dims(const ep::TensorView& v) { return {v.dims.begin(), v.dims.end()}; }

ep::EpError linear_attention_failed(std::string text) { return kernel_failed(fmt::format("LinearAttention: {}", text)); }

ep::EpResult<uint64_t> positive_heads(const ir::Node& node, std::string_view name) {
  const int64_t* v = lenient_int_attribute(node, name);
  if (v == nullptr || *v <= 0) return support::err(linear_attention_failed(fmt::format("`{}` must be a positive integer", name)));
  return static_cast<uint64_t>(*v);
}

// The sizes every step uses, after the shape checks of steps 2 to 8.
ep::EpResult<LinearAttentionPlan> plan_for(const LinearAttentionKernel& k, const ep::TensorView& q,
                                           const ep::TensorView& key, const ep::TensorView& v) {
  if (q.dims.size() != 3 || key.dims.size() != 3 || v.dims.size() != 3)
    return support::err(linear_attention_failed(fmt::format("query/key/value must be rank 3 [B, T, H·D], got {}, {}, {}",
                                           display_list(linear_attention_dims(q)), display_list(linear_attention_dims(key)),
                                           display_list(linear_attention_dims(v)))));
  if (q.dims[0] != key.dims[0] || q.dims[0] != v.dims[0] || q.dims[1] != key.dims[1] || q.dims[1] != v.dims[1])
    return support::err(linear_attention_failed(fmt::format("query/key/value batch and sequence dims must agree; got {}, {}, {}",
                                           display_list(linear_attention_dims(q)), display_list(linear_attention_dims(key)),
                                           display_list(linear_attention_dims(v)))));
  const uint64_t hq = k.q_num_heads, hkv = k.kv_num_heads;
  if (q.dims[2] == 0 || q.dims[2] % hq != 0)
    return support::err(linear_attention_failed(fmt::format("query hidden {} not divisible by q_num_heads {}", q.dims[2], hq)));
  LinearAttentionPlan p;
  p.t = q.dims[1];
  p.d_k = q.dims[2] / hq;
  if (key.dims[2] % p.d_k != 0)
    return support::err(linear_attention_failed(fmt::format("key hidden {} not divisible by d_k {}", key.dims[2], p.d_k)));
  if (v.dims[2] % hkv != 0)
    return support::err(linear_attention_failed(fmt::format("value hidden {} not divisible by kv_num_heads {}", v.dims[2], hkv)));
  if (hq < hkv) {
    if (hkv % hq != 0)
      return support::err(linear_attention_failed(
          fmt::format("kv_num_heads {} must be a multiple of q_num_heads {} (inverse GQA)", hkv, hq)));
  } else if (hq % hkv != 0) {
    return support::err(linear_attention_failed(fmt::format("q_num_heads {} must be a multiple of kv_num_heads {}", hq, hkv)));
  }
  p.n_k_heads = key.dims[2] / p.d_k;
  if (p.n_k_heads == 0 || hkv % p.n_k_heads != 0)
    return support::err(
        linear_attention_failed(fmt::format("kv_num_heads {} must be a multiple of n_k_heads {}", hkv, p.n_k_heads)));
  p.d_v = v.dims[2] / hkv;
  p.q_num_heads = hq;
  p.kv_num_heads = hkv;
  p.q_group = hq >= hkv ? hq / hkv : 0;
  p.out_hidden = std::max(hq, hkv) * p.d_v;
  p.scale = k.has_scale ? k.scale : 1.0f / std::sqrt(static_cast<float>(p.d_k));
  return p;
}

// decay or beta: [B, T, last] with `last` one of the two allowed sizes.
ep::EpResult<F32Input> read_rule_input(const ep::TensorView& view, std::string_view name, uint64_t b,
                                       uint64_t t, uint64_t wide, uint64_t narrow, bool& is_wide,
                                       std::string last_dim_text) {
  if (view.dims.size() != 3 || view.dims[0] != b || view.dims[1] != t)
    return support::err(linear_attention_failed(fmt::format("{} must be [B={}, T={}, ...], got {}", name, b, t,
                                           display_list(linear_attention_dims(view)))));
  uint64_t last = view.dims[2];
  if (last != wide && last != narrow) return support::err(linear_attention_failed(fmt::format("{}, got {}", last_dim_text, last)));
  is_wide = last == wide;
  return kernel_input_as_f32(kLinearAttentionName, view);
}

}  // namespace

ep::EpResult<LinearAttentionKernel> LinearAttentionKernel::create(const ir::Node& node) {
  LinearAttentionKernel k;
  k.q_num_heads = DOVRA_TRY(positive_heads(node, "q_num_heads"));
  k.kv_num_heads = DOVRA_TRY(positive_heads(node, "kv_num_heads"));
  if (std::optional<std::string_view> rule = lenient_str_attribute(node, "update_rule")) {
    if (*rule == "linear") k.update_rule = LinearAttentionUpdateRule::Linear;
    else if (*rule == "gated") k.update_rule = LinearAttentionUpdateRule::Gated;
    else if (*rule == "delta") k.update_rule = LinearAttentionUpdateRule::Delta;
    else if (*rule == "gated_delta") k.update_rule = LinearAttentionUpdateRule::GatedDelta;
    else
      return support::err(linear_attention_failed(fmt::format("update_rule must be one of linear, gated, delta, gated_delta; got {}",
                                             support::debug_string(std::string(*rule)))));
  }
  if (const float* s = lenient_float_attribute(node, "scale"); s != nullptr && *s != 0.0f) {
    k.has_scale = true;
    k.scale = *s;
  } else if (s != nullptr && std::isnan(*s)) {
    k.has_scale = true;
    k.scale = *s;
  }
  return k;
}

ep::EpResult<void> LinearAttentionKernel::execute(std::span<const ep::TensorView> inputs,
                                                  std::span<ep::TensorViewMut> outputs) const {
  DOVRA_TRY(check_arity(kLinearAttentionName, inputs.size(), 3, 6, outputs.size(), 1));
  LinearAttentionPlan p = DOVRA_TRY(plan_for(*this, inputs[0], inputs[1], inputs[2]));
  const uint64_t b = inputs[0].dims[0];
  const uint8_t rule = static_cast<uint8_t>(update_rule);
  p.uses_decay = (rule & 1) != 0;
  p.uses_beta = rule >= 2;
  // An input omitted with an empty name reads as absent, like one past the
  // end of the list.
  if (p.uses_decay && !optional_input_present(inputs, 4))
    return support::err(linear_attention_failed("decay input is required for update_rule=gated/gated_delta"));
  if (p.uses_beta && !optional_input_present(inputs, 5))
    return support::err(linear_attention_failed("beta input is required for update_rule=delta/gated_delta"));
  std::optional<F32Input> decay, beta;
  const uint64_t hkv = kv_num_heads;
  if (p.uses_decay)
    decay.emplace(DOVRA_TRY(read_rule_input(
        inputs[4], "decay", b, p.t, hkv * p.d_k, hkv, p.decay_per_key,
        fmt::format("decay last dim must be H_kv={} or H_kv·d_k={}", hkv, hkv * p.d_k))));
  if (p.uses_beta)
    beta.emplace(DOVRA_TRY(read_rule_input(inputs[5], "beta", b, p.t, hkv, 1, p.beta_per_head,
                                           fmt::format("beta last dim must be H_kv={} or 1", hkv))));
  F32Input q = DOVRA_TRY(kernel_input_as_f32(kLinearAttentionName, inputs[0]));
  F32Input k = DOVRA_TRY(kernel_input_as_f32(kLinearAttentionName, inputs[1]));
  F32Input v = DOVRA_TRY(kernel_input_as_f32(kLinearAttentionName, inputs[2]));
  std::optional<F32Input> past;
  if (optional_input_present(inputs, 3)) {
    const ep::TensorView& ps = inputs[3];
    std::vector<uint64_t> want{b, hkv, p.d_k, p.d_v};
    if (linear_attention_dims(ps) != want)
      return support::err(linear_attention_failed(fmt::format("past_state must be [B={}, H_kv={}, d_k={}, d_v={}], got {}", b, hkv,
                                             p.d_k, p.d_v, display_list(linear_attention_dims(ps)))));
    past.emplace(DOVRA_TRY(kernel_input_as_f32(kLinearAttentionName, ps)));
  }

  std::vector<ByteRange> ranges = input_byte_ranges(
      {q.values(), k.values(), v.values(), decay ? decay->values() : std::span<const float>{},
       beta ? beta->values() : std::span<const float>{}, past ? past->values() : std::span<const float>{}});
  const uint64_t state_len = b * hkv * p.d_k * p.d_v;
  std::vector<float> own_state;
  std::span<float> state;
  const bool state_in_output = outputs.size() >= 2 && output_accepts_direct_f32(outputs[1], state_len, ranges);
  if (state_in_output) {
    state = outputs[1].contiguous_span<float>();
    if (past) std::copy(past->values().begin(), past->values().end(), state.begin());
    else std::fill(state.begin(), state.end(), 0.0f);
  } else {
    own_state = past ? std::vector<float>(past->values().begin(), past->values().end())
                     : std::vector<float>(state_len, 0.0f);
    state = own_state;
  }
  const uint64_t out_len = b * p.t * p.out_hidden;
  ranges.push_back(input_byte_ranges({std::span<const float>(state)})[0]);
  std::vector<float> own_out;
  std::span<float> out;
  const bool out_direct = output_accepts_direct_f32(outputs[0], out_len, ranges);
  if (out_direct) {
    out = outputs[0].contiguous_span<float>();
  } else {
    own_out.assign(out_len, 0.0f);
    out = own_out;
  }

  std::vector<float> scratch(p.d_v);
  const uint64_t decay_len = p.decay_per_key ? hkv * p.d_k : hkv;
  const uint64_t beta_len = p.beta_per_head ? hkv : 1;
  for (uint64_t bi = 0; bi < b; ++bi) {
    LinearAttentionBatch batch;
    batch.q = q.values().data() + bi * p.t * p.q_num_heads * p.d_k;
    batch.k = k.values().data() + bi * p.t * p.n_k_heads * p.d_k;
    batch.v = v.values().data() + bi * p.t * hkv * p.d_v;
    if (decay) batch.decay = decay->values().data() + bi * p.t * decay_len;
    if (beta) batch.beta = beta->values().data() + bi * p.t * beta_len;
    batch.out = out.data() + bi * p.t * p.out_hidden;
    for (uint64_t c = 0; c < hkv; ++c)
      linear_attention_head(p, batch, c, state.data() + (bi * hkv + c) * p.d_k * p.d_v, scratch);
  }
  if (!out_direct) DOVRA_TRY(write_output_from_f32(kLinearAttentionName, outputs[0], own_out));
  if (outputs.size() >= 2 && !state_in_output) DOVRA_TRY(write_output_from_f32(kLinearAttentionName, outputs[1], own_state));
  return support::ok;
}

CreateResult create_linear_attention(const ir::Node& node, InputShapes) {
  return box_kernel(DOVRA_TRY(LinearAttentionKernel::create(node)));
}

}  // namespace dovra::ep_cpu
