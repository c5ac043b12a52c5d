// MultiHeadAttention (com.microsoft): separate query, key and value with an
// optional packed bias, a key padding mask in four shapes, an additive
// attention bias, a KV cache (past in, present out), unidirectional masking
// and the pre-softmax logits as an optional output.
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "dovra-ep-cpu/attributes.hpp"
#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/attention_layout/attention_key_mask.hpp"
#include "dovra-ep-cpu/kernels/attention_layout/attention_layout.hpp"
#include "dovra-ep-cpu/kernels/sdpa/sdpa.hpp"
#include "dovra-ep-cpu/kernels/strided/strided.hpp"
#include "dovra-ep-cpu/ops/attention_ops.hpp"
#include "dovra-ep-cpu/element_types.hpp"

namespace dovra::ep_cpu {
namespace {

constexpr const char* kMultiHeadAttentionOp = "MultiHeadAttention";


ep::EpResult<HeadMajorTensor> mha_input_to_head_major(const ep::TensorView& view, int64_t num_heads,
                                                      std::span<const float> bias, std::string_view name) {
  const std::span<const uint64_t> d = view.dims;
  if (d.size() == 3) {
    if (num_heads <= 0) return support::err(kernel_failed("MultiHeadAttention: num_heads must be > 0"));
    const uint64_t n = static_cast<uint64_t>(num_heads);
    if (d[2] % n != 0)
      return support::err(kernel_failed(
          "MultiHeadAttention: rank-3 {} hidden size {} is not divisible by num_heads {}", name, d[2], n));
    F32Input x = DOVRA_TRY(kernel_input_as_f32(kMultiHeadAttentionOp, view));
    HeadMajorTensor t{{}, d[0], n, d[1], d[2] / n};
    token_major_to_head_major(x.values(), d[2], 0, bias, t, true);
    return t;
  }
  if (d.size() == 4) {
    if (static_cast<int64_t>(d[1]) != num_heads)
      return support::err(kernel_failed("MultiHeadAttention: rank-4 {} dim 1 ({}) must equal num_heads ({})", name,
                                        d[1], num_heads));
    F32Input x = DOVRA_TRY(kernel_input_as_f32(kMultiHeadAttentionOp, view));
    return HeadMajorTensor{std::vector<float>(x.values().begin(), x.values().end()), d[0], d[1], d[2], d[3]};
  }
  return support::err(kernel_failed(
      "MultiHeadAttention: {} must be rank 3 (B,S,hidden) or rank 4 (B,N,S,head_size); packed layouts (rank {}) "
      "are unsupported",
      name, d.size()));
}

ep::EpResult<HeadMajorTensor> mha_concat_past_kv(const std::optional<HeadMajorTensor>& past,
                                                 HeadMajorTensor cur, std::string_view name) {
  if (past && !past_fits(*past, cur))
    return support::err(kernel_failed(
        "MultiHeadAttention: past_{} dims (b={},h={},d={}) incompatible with current (b={},h={},d={})", name,
        past->batch, past->heads, past->head_size, cur.batch, cur.heads, cur.head_size));
  return concat_past_kv(past ? &*past : nullptr, std::move(cur), true);
}

// Steps up to the element types: arity, refused inputs, ranks.
ep::EpResult<void> check_shapes(std::span<const ep::TensorView> in, size_t outputs) {
  DOVRA_TRY(check_arity(kMultiHeadAttentionOp, in.size(), 3, 10, outputs, 1));
  if (in.size() > 8 && optional_input_present(in, 8))
    return support::err(
        kernel_failed("MultiHeadAttention: the `past_sequence_length` input (DecoderMaskedMHA) is not supported"));
  if (in.size() == 10 && optional_input_present(in, 9))
    return support::err(
        kernel_failed("MultiHeadAttention: the `cache_indirection` input (DecoderMaskedMHA) is not supported"));
  if (in[0].dims.size() != 3)
    return support::err(kernel_failed(
        "MultiHeadAttention: query must be rank 3 (B, S, hidden); packed-QKV layouts (rank {}) are unsupported",
        in[0].dims.size()));
  if (!optional_input_present(in, 1) || !optional_input_present(in, 2))
    return support::err(kernel_failed(
        "MultiHeadAttention: separate key and value inputs are required (packed QKV/KV is unsupported)"));
  const size_t kr = in[1].dims.size(), vr = in[2].dims.size();
  if (kr != vr || (kr != 3 && kr != 4))
    return support::err(kernel_failed(
        "MultiHeadAttention: key and value must both be rank 3 (B, L, hidden) or rank 4 (B, N, L, head_size), got "
        "key rank {}, value rank {}",
        kr, vr));
  const char* names[] = {"query", "key", "value"};
  for (size_t i = 0; i < 3; ++i)
    if (!is_half_or_single(in[i].dtype))
      return support::err(kernel_failed("MultiHeadAttention: {} dtype {} not supported (f32 kernel)", names[i],
                                        ir::data_type_name(in[i].dtype)));
  return support::ok;
}

struct MhaOperands {
  HeadMajorTensor q, present_k, present_v;
  uint64_t past_len = 0;
};

ep::EpResult<MhaOperands> read_mha_operands(const MultiHeadAttentionConfig& c, std::span<const ep::TensorView> in) {
  const int64_t n = c.num_heads;
  const uint64_t hidden = in[0].dims[2];
  if (hidden % static_cast<uint64_t>(n) != 0)
    return support::err(
        kernel_failed("MultiHeadAttention: query hidden {} not divisible by num_heads {}", hidden, n));
  const uint64_t h = hidden / static_cast<uint64_t>(n);
  const bool rank4 = in[1].dims.size() == 4;
  const uint64_t v_hidden = rank4 ? static_cast<uint64_t>(n) * in[2].dims[3] : in[2].dims[2];
  std::optional<F32Input> bias;
  std::span<const float> qb, kb, vb;
  if (optional_input_present(in, 3)) {
    bias = DOVRA_TRY(kernel_input_as_f32(kMultiHeadAttentionOp, in[3]));
    if (bias->size() != 2 * hidden + v_hidden)
      return support::err(kernel_failed("MultiHeadAttention: bias length {} must equal 2*hidden + v_hidden = {}",
                                        bias->size(), 2 * hidden + v_hidden));
    qb = bias->values().subspan(0, hidden);
    if (!rank4) {
      if (in[1].dims[2] != hidden)
        return support::err(kernel_failed("MultiHeadAttention: key head_size {} != query head_size {}",
                                          in[1].dims[2] / static_cast<uint64_t>(n), h));
      kb = bias->values().subspan(hidden, hidden);
      vb = bias->values().subspan(2 * hidden, v_hidden);
    }
  }
  MhaOperands o;
  o.q = DOVRA_TRY(mha_input_to_head_major(in[0], n, qb, "query"));
  HeadMajorTensor k = DOVRA_TRY(mha_input_to_head_major(in[1], n, kb, "key"));
  HeadMajorTensor v = DOVRA_TRY(mha_input_to_head_major(in[2], n, vb, "value"));
  std::optional<HeadMajorTensor> past_k, past_v;
  if (in.size() >= 7) {
    if (optional_input_present(in, 6) != optional_input_present(in, 7))
      return support::err(kernel_failed("MultiHeadAttention: past_key and past_value must be provided together"));
    if (optional_input_present(in, 6)) {
      past_k = DOVRA_TRY(mha_input_to_head_major(in[6], n, {}, "past_key"));
      past_v = DOVRA_TRY(mha_input_to_head_major(in[7], n, {}, "past_value"));
    }
  }
  o.past_len = past_k ? past_k->seq : 0;
  o.present_k = DOVRA_TRY(mha_concat_past_kv(past_k, std::move(k), "key"));
  o.present_v = DOVRA_TRY(mha_concat_past_kv(past_v, std::move(v), "value"));
  if (o.present_k.head_size != h)
    return support::err(
        kernel_failed("MultiHeadAttention: key head_size {} != query head_size {}", o.present_k.head_size, h));
  if (o.present_k.seq != o.present_v.seq)
    return support::err(
        kernel_failed("MultiHeadAttention: key seq {} != value seq {}", o.present_k.seq, o.present_v.seq));
  if (o.q.batch != o.present_k.batch || o.q.batch != o.present_v.batch)
    return support::err(kernel_failed("MultiHeadAttention: query, key, value must share the batch dimension"));
  return o;
}

ep::EpResult<KeyMaskData> read_key_padding_mask(const ep::TensorView& view, uint64_t b, uint64_t sq, uint64_t t) {
  using K = KeyMaskData::Kind;
  KeyMaskData m;
  m.values = DOVRA_TRY(read_index_input_i64(view));
  m.batch = b;
  const std::span<const uint64_t> d = view.dims;
  if (d.size() == 3 && d[0] == b && d[1] == sq && d[2] == t) m.kind = K::Dense3d;
  else if (d.size() == 2 && d[0] == b && d[1] == t) m.kind = K::Dense2d;
  else if (d.size() == 1 && d[0] == b) m.kind = K::Ends;
  else if (d.size() == 1 && d[0] == 3 * b + 2) m.kind = K::StartsEnds;
  else
    return support::err(kernel_failed(
        "MultiHeadAttention: unsupported key_padding_mask shape {} for batch={}, q_seq={}, total_seq={} (expected "
        "(B,), (3B+2), (B, T) or (B, S, T))",
        dims_text(d), b, sq, t));
  return m;
}

}  // namespace

// An attention_bias of [B|1, N|1, S, T] read as f32; shared with contrib
// Attention, whose messages differ only in the operator name.
ep::EpResult<std::optional<std::vector<float>>> read_attention_bias(std::string_view op, const ep::TensorView& view,
                                                                    uint64_t b, uint64_t n, uint64_t s, uint64_t t,
                                                                    uint64_t (&extents)[2]) {
  const std::span<const uint64_t> d = view.dims;
  if (d.size() != 4)
    return support::err(
        kernel_failed("{}: attention_bias must be rank 4 (B|1, N|1, S, T), got rank {}", op, d.size()));
  if ((d[0] != 1 && d[0] != b) || (d[1] != 1 && d[1] != n) || d[2] != s || d[3] != t)
    return support::err(kernel_failed("{}: attention_bias shape {} incompatible with (B|1={}, N|1={}, S={}, T={})",
                                      op, dims_text(d), b, n, s, t));
  F32Input x = DOVRA_TRY(kernel_input_as_f32(op, view));
  extents[0] = d[0];
  extents[1] = d[1];
  return std::optional(std::vector<float>(x.values().begin(), x.values().end()));
}

ep::EpResult<MultiHeadAttentionConfig> MultiHeadAttentionConfig::from_node(const ir::Node& node) {
  MultiHeadAttentionConfig c;
  const int64_t* n = lenient_int_attribute(node, "num_heads");
  if (n == nullptr)
    return support::err(kernel_failed("MultiHeadAttention: missing required `num_heads` attribute"));
  if (*n <= 0) return support::err(kernel_failed("MultiHeadAttention: num_heads must be > 0, got {}", *n));
  c.num_heads = *n;
  if (const float* s = lenient_float_attribute(node, "scale"); s != nullptr && *s > 0.0f) {
    c.has_scale = true;
    c.scale = *s;
  }
  c.mask_filter_value = lenient_float_attribute(node, "mask_filter_value", -10000.0f);
  c.unidirectional = lenient_int_attribute(node, "unidirectional", 0) == 1;
  return c;
}

ep::EpResult<void> MultiHeadAttentionKernel::execute(std::span<const ep::TensorView> in,
                                                     std::span<ep::TensorViewMut> out) const {
  const MultiHeadAttentionConfig& c = config_;
  DOVRA_TRY(check_shapes(in, out.size()));
  MhaOperands o = DOVRA_TRY(read_mha_operands(c, in));
  const uint64_t b = o.q.batch, n = o.q.heads, sq = o.q.seq, t = o.present_k.seq;
  const uint64_t h = o.q.head_size, hv = o.present_v.head_size;
  KeyMaskData mask_data;
  if (in.size() >= 5 && optional_input_present(in, 4))
    mask_data = DOVRA_TRY(read_key_padding_mask(in[4], b, sq, t));
  std::optional<std::vector<float>> bias_values;
  uint64_t extents[2] = {1, 1};
  if (in.size() >= 6 && optional_input_present(in, 5))
    bias_values = DOVRA_TRY(read_attention_bias(kMultiHeadAttentionOp, in[5], b, n, sq, t, extents));
  SdpaOptions opt;
  opt.scale = c.has_scale ? c.scale : 1.0f / std::sqrt(static_cast<float>(h));
  opt.causal = c.unidirectional && sq >= 2;
  opt.causal_offset = static_cast<int64_t>(o.past_len);
  opt.masked_value = std::numeric_limits<float>::lowest();
  const SdpaInputs sin{o.q.data, o.present_k.data, o.present_v.data, b, n, n, sq, t, h, hv};
  const AttentionKeyMask mask(mask_data, sq, t, c.mask_filter_value);
  std::vector<float> result(b * n * sq * hv, 0.0f), capture;
  QkCapture cap;
  if (out.size() >= 4) {
    capture.assign(b * n * sq * t, 0.0f);
    cap = {capture, 2};
  }
  if (bias_values) {
    const BroadcastBias bias(*bias_values, extents[0], extents[1], sq, t);
    sdpa_attend_batch(sin, opt, bias, mask, result, cap);
  } else {
    sdpa_attend_batch(sin, opt, NoSdpaBias(), mask, result, cap);
  }
  DOVRA_TRY(write_token_major_output(kMultiHeadAttentionOp, out[0], result, b, n, sq, hv, true));
  if (out.size() >= 2) DOVRA_TRY(write_output_from_f32(kMultiHeadAttentionOp, out[1], o.present_k.data));
  if (out.size() >= 3) DOVRA_TRY(write_output_from_f32(kMultiHeadAttentionOp, out[2], o.present_v.data));
  if (out.size() >= 4) DOVRA_TRY(write_output_from_f32(kMultiHeadAttentionOp, out[3], capture));
  return support::ok;
}

CreateResult create_multi_head_attention(const ir::Node& node, InputShapes) {
  return box_kernel(MultiHeadAttentionKernel(DOVRA_TRY(MultiHeadAttentionConfig::from_node(node))));
}


}  // namespace dovra::ep_cpu
