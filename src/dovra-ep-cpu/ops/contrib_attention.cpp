// Attention (com.microsoft): the hidden states projected to Q, K and V by
// one packed weight matrix and bias, an optional past state prepended, then
// attention with an optional mask_index, additive attention bias and
// unidirectional masking; the present state as an optional second output.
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

constexpr const char* kContribAttentionOp = "Attention";

struct Projection {
  HeadMajorTensor q, k, v;
};

// value = bias[c] + sum_i input[b, s, i] * weights[i, c], summed from the
// bias in increasing i with each product rounded first; column c of each
// part belongs to head c / head_size.
Projection project_qkv(uint64_t n, std::span<const float> input, std::span<const float> weights,
                       std::span<const float> bias, uint64_t batch, uint64_t seq, uint64_t input_hidden,
                       uint64_t q_hidden, uint64_t v_hidden) {
  const uint64_t dk = q_hidden / n, dv = v_hidden / n, w = 2 * q_hidden + v_hidden;
  Projection p{{{}, batch, n, seq, dk}, {{}, batch, n, seq, dk}, {{}, batch, n, seq, dv}};
  for (HeadMajorTensor* t : {&p.q, &p.k, &p.v}) t->data.assign(t->element_count(), 0.0f);
  std::vector<float> row(w);
  for (uint64_t b = 0; b < batch; ++b)
    for (uint64_t s = 0; s < seq; ++s) {
      const float* x = input.data() + (b * seq + s) * input_hidden;
      std::copy(bias.begin(), bias.begin() + w, row.begin());
      // Features outer, columns inner: each column still sums in increasing
      // feature order, and the weights are read row by row.
      for (uint64_t i = 0; i < input_hidden; ++i) {
        const float xi = x[i];
        const float* wr = weights.data() + i * w;
        for (uint64_t c = 0; c < w; ++c) {
          const float prod = xi * wr[c];
          row[c] = row[c] + prod;
        }
      }
      for (uint64_t c = 0; c < w; ++c) {
        HeadMajorTensor& t = c < q_hidden ? p.q : c < 2 * q_hidden ? p.k : p.v;
        const uint64_t col = c < q_hidden ? c : c < 2 * q_hidden ? c - q_hidden : c - 2 * q_hidden;
        const uint64_t hs = t.head_size;
        t.data[((b * n + col / hs) * seq + s) * hs + col % hs] = row[c];
      }
    }
  return p;
}

HeadMajorTensor take_past_half(std::span<const float> past, uint64_t offset, uint64_t b, uint64_t n, uint64_t p,
                               uint64_t dk) {
  HeadMajorTensor t{{}, b, n, p, dk};
  t.data.assign(past.begin() + offset, past.begin() + offset + t.element_count());
  return t;
}

ep::EpResult<KeyMaskData> parse_mask_index(const ep::TensorView& view, uint64_t b, uint64_t s, uint64_t t) {
  using K = KeyMaskData::Kind;
  KeyMaskData m;
  m.values = DOVRA_TRY(read_index_input_i64(view));
  m.batch = b;
  const std::span<const uint64_t> d = view.dims;
  bool ok = true;
  if (d.size() == 1 && d[0] == b) m.kind = K::Ends;
  else if (d.size() == 1 && d[0] == 2 * b) m.kind = K::StartsEnds;
  else if (d.size() == 1 && d[0] == 3 * b + 2) m.kind = K::Ends;
  else if (d.size() == 2 && d[0] == b && d[1] == t) m.kind = K::Dense2d;
  else if (d.size() == 2 && (d[0] == b || d[0] == 1) && d[1] == 1) m.kind = K::None;
  else if (d.size() == 3 && d[0] == b && d[1] == s && d[2] == t) m.kind = K::Dense3d;
  else ok = false;
  if (!ok)
    return support::err(kernel_failed(
        "Attention: unsupported mask_index shape {} for batch={}, q_seq={}, total_seq={} (expected (B,), (2B), "
        "(3B+2), (B, T) or (B, S, T); 4D Megatron masks are not supported on CPU)",
        dims_text(d), b, s, t));
  return m;
}


// Steps up to the split of the weights' columns: q_hidden and v_hidden.
ep::EpResult<std::pair<uint64_t, uint64_t>> check_inputs(const ContribAttentionConfig& c,
                                                         std::span<const ep::TensorView> in, size_t outputs) {
  DOVRA_TRY(check_arity(kContribAttentionOp, in.size(), 2, 7, outputs, 1));
  if (optional_input_present(in, 6))
    return support::err(
        kernel_failed("Attention: the `past_sequence_length` input (past_present_share_buffer) is not supported"));
  if (in[0].dims.size() != 3)
    return support::err(
        kernel_failed("Attention: input must be rank 3 (B, S, input_hidden), got rank {}", in[0].dims.size()));
  if (!optional_input_present(in, 1) || in[1].dims.size() != 2)
    return support::err(kernel_failed(
        "Attention: weights must be a present rank-2 tensor (input_hidden, q_hidden + k_hidden + v_hidden)"));
  for (auto [i, name] : {std::pair{0, "input"}, std::pair{1, "weights"}})
    if (!is_half_or_single(in[i].dtype))
      return support::err(kernel_failed("Attention: {} dtype {} not supported (f32 kernel)", name,
                                        ir::data_type_name(in[i].dtype)));
  if (in[1].dims[0] != in[0].dims[2])
    return support::err(kernel_failed("Attention: weights dim 0 ({}) must equal input hidden size {}",
                                      in[1].dims[0], in[0].dims[2]));
  const uint64_t w = in[1].dims[1];
  uint64_t qh, vh;
  if (c.has_qkv_hidden_sizes) {
    if (c.q_hidden + c.k_hidden + c.v_hidden != w)
      return support::err(kernel_failed("Attention: qkv_hidden_sizes sum ({}) must equal weights dim 1 ({})",
                                        c.q_hidden + c.k_hidden + c.v_hidden, w));
    qh = c.q_hidden, vh = c.v_hidden;
  } else {
    if (w % 3 != 0)
      return support::err(kernel_failed(
          "Attention: weights dim 1 ({}) is not divisible by 3; supply qkv_hidden_sizes for asymmetric Q/K/V", w));
    qh = vh = w / 3;
  }
  if (qh % c.num_heads != 0 || vh % c.num_heads != 0)
    return support::err(kernel_failed("Attention: q_hidden {} and v_hidden {} must both be divisible by num_heads {}",
                                      qh, vh, c.num_heads));
  return std::pair{qh, vh};
}

}  // namespace

ep::EpResult<ContribAttentionConfig> ContribAttentionConfig::from_node(const ir::Node& node) {
  ContribAttentionConfig c;
  const int64_t* n = lenient_int_attribute(node, "num_heads");
  if (n == nullptr) return support::err(kernel_failed("Attention: missing required `num_heads` attribute"));
  if (*n < 1) return support::err(kernel_failed("Attention: num_heads must be > 0, got {}", *n));
  c.num_heads = static_cast<uint64_t>(*n);
  if (lenient_int_attribute(node, "do_rotary", 0) == 1)
    return support::err(
        kernel_failed("Attention: `do_rotary` is not supported (fuse MHA + RotaryEmbedding instead)"));
  if (lenient_int_attribute(node, "past_present_share_buffer", 0) == 1)
    return support::err(kernel_failed(
        "Attention: `past_present_share_buffer` (DecoderMaskedMHA buffer sharing) is not supported"));
  if (const float* s = lenient_float_attribute(node, "scale"); s != nullptr && *s > 0.0f) {
    c.has_scale = true;
    c.scale = *s;
  }
  c.mask_filter_value = lenient_float_attribute(node, "mask_filter_value", -10000.0f);
  c.unidirectional = lenient_int_attribute(node, "unidirectional", 0) == 1;
  if (const std::vector<int64_t>* sizes = lenient_ints_attribute(node, "qkv_hidden_sizes")) {
    if (sizes->size() != 3)
      return support::err(kernel_failed("Attention: qkv_hidden_sizes must have 3 elements, got {}", sizes->size()));
    for (int64_t e : *sizes)
      if (e <= 0 || static_cast<uint64_t>(e) % c.num_heads != 0)
        return support::err(kernel_failed(
            "Attention: qkv_hidden_sizes element {} must be > 0 and divisible by num_heads {}", e, c.num_heads));
    if ((*sizes)[0] != (*sizes)[1])
      return support::err(kernel_failed(
          "Attention: qkv_hidden_sizes[0] (q_hidden) must equal qkv_hidden_sizes[1] (k_hidden)"));
    c.has_qkv_hidden_sizes = true;
    c.q_hidden = static_cast<uint64_t>((*sizes)[0]);
    c.k_hidden = static_cast<uint64_t>((*sizes)[1]);
    c.v_hidden = static_cast<uint64_t>((*sizes)[2]);
  }
  return c;
}

ep::EpResult<void> ContribAttentionKernel::execute(std::span<const ep::TensorView> in,
                                                   std::span<ep::TensorViewMut> out) const {
  const ContribAttentionConfig& c = config_;
  const auto [qh, vh] = DOVRA_TRY(check_inputs(c, in, out.size()));
  const uint64_t n = c.num_heads, batch = in[0].dims[0], s = in[0].dims[1], input_hidden = in[0].dims[2];
  const uint64_t w = in[1].dims[1], dk = qh / n, dv = vh / n;
  if (!optional_input_present(in, 2))
    return support::err(kernel_failed("Attention: the projection `bias` input is required"));
  F32Input bias = DOVRA_TRY(kernel_input_as_f32(kContribAttentionOp, in[2]));
  if (bias.size() != w)
    return support::err(kernel_failed("Attention: bias length {} must equal weights dim 1 ({})", bias.size(), w));
  // A present state is [2, B, N, T, Dk]; values of another head size have
  // no place in it.
  if (out.size() >= 2 && qh != vh)
    return support::err(kernel_failed(
        "Attention: a `present` output requires q_hidden == v_hidden (got q_hidden {}, v_hidden {})", qh, vh));
  F32Input input = DOVRA_TRY(kernel_input_as_f32(kContribAttentionOp, in[0]));
  F32Input weights = DOVRA_TRY(kernel_input_as_f32(kContribAttentionOp, in[1]));
  Projection p = project_qkv(n, input.values(), weights.values(), bias.values(), batch, s, input_hidden, qh, vh);
  const bool past_given = in.size() >= 5 && optional_input_present(in, 4);
  const bool bias_given = in.size() >= 6 && optional_input_present(in, 5);
  if (past_given && bias_given)
    return support::err(kernel_failed("Attention: `past` and `attention_bias` cannot both be provided"));
  if (past_given && qh != vh)
    return support::err(kernel_failed("Attention: `past` state requires q_hidden == v_hidden"));
  uint64_t past_len = 0;
  std::optional<HeadMajorTensor> past_k, past_v;
  if (past_given) {
    const std::span<const uint64_t> d = in[4].dims;
    if (d.size() != 5 || d[0] != 2)
      return support::err(kernel_failed("Attention: past must be rank 5 (2, B, N, P, H), got shape {}", dims_text(d)));
    if (d[1] != batch || d[2] != n || d[4] != dk)
      return support::err(kernel_failed(
          "Attention: past shape (2, {}, {}, {}, {}) incompatible with (2, B={}, N={}, P, H={})", d[1], d[2], d[3],
          d[4], batch, n, dk));
    past_len = d[3];
    F32Input past = DOVRA_TRY(kernel_input_as_f32(kContribAttentionOp, in[4]));
    past_k = take_past_half(past.values(), 0, batch, n, past_len, dk);
    past_v = take_past_half(past.values(), batch * n * past_len * dk, batch, n, past_len, dk);
  }
  const HeadMajorTensor present_k = concat_past_kv(past_k ? &*past_k : nullptr, std::move(p.k), false);
  const HeadMajorTensor present_v = concat_past_kv(past_v ? &*past_v : nullptr, std::move(p.v), false);
  const uint64_t t = past_len + s;
  KeyMaskData mask_data;
  if (in.size() >= 4 && optional_input_present(in, 3)) mask_data = DOVRA_TRY(parse_mask_index(in[3], batch, s, t));
  std::optional<std::vector<float>> bias_values;
  uint64_t extents[2] = {1, 1};
  if (bias_given) bias_values = DOVRA_TRY(read_attention_bias(kContribAttentionOp, in[5], batch, n, s, t, extents));
  SdpaOptions opt;
  opt.scale = c.has_scale ? c.scale : 1.0f / std::sqrt(static_cast<float>(dk));
  opt.causal = c.unidirectional && s > 1;
  opt.causal_offset = static_cast<int64_t>(past_len);
  opt.masked_value = std::numeric_limits<float>::lowest();
  const SdpaInputs sin{p.q.data, present_k.data, present_v.data, batch, n, n, s, t, dk, dv};
  const AttentionKeyMask mask(mask_data, s, t, c.mask_filter_value);
  std::vector<float> result(batch * n * s * dv, 0.0f);
  if (bias_values) {
    sdpa_attend_batch(sin, opt, BroadcastBias(*bias_values, extents[0], extents[1], s, t), mask, result, {});
  } else {
    sdpa_attend_batch(sin, opt, NoSdpaBias(), mask, result, {});
  }
  DOVRA_TRY(write_token_major_output(kContribAttentionOp, out[0], result, batch, n, s, dv, false));
  if (out.size() < 2) return support::ok;
  std::vector<float> present(present_k.data);
  present.insert(present.end(), present_v.data.begin(), present_v.data.end());
  return write_output_from_f32(kContribAttentionOp, out[1], present);
}

CreateResult create_contrib_attention(const ir::Node& node, InputShapes) {
  return box_kernel(ContribAttentionKernel(DOVRA_TRY(ContribAttentionConfig::from_node(node))));
}


}  // namespace dovra::ep_cpu
