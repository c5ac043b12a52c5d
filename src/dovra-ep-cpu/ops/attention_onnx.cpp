// Attention of the default domain (opsets 23 and 24): multi-head,
// grouped-query and multi-query attention over 3-D or 4-D operands, with a
// boolean or additive mask, causal masking aligned to the past or to the
// valid keys, an in-operator KV cache, an external cache described by
// nonpad_kv_seqlen (opset 24), soft-capping and the intermediate score
// output. Masks and causality reach the core through one score term.
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "dovra-ep-cpu/attributes.hpp"
#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/attention_layout/attention_layout.hpp"
#include "dovra-ep-cpu/kernels/sdpa/sdpa.hpp"
#include "dovra-ep-cpu/kernels/strided/strided.hpp"
#include "dovra-ep-cpu/ops/attention_ops.hpp"

namespace dovra::ep_cpu {
namespace {

constexpr const char* kAttentionOnnxOp = "Attention";
constexpr float kAttentionOnnxNegInf = -std::numeric_limits<float>::infinity();

// attn_mask, read for one execution: additive values, or 0/1 bytes.
struct AttnMask {
  enum class Kind : uint8_t { None, Float, Bool };
  Kind kind = Kind::None;
  std::vector<float> values;
  std::vector<uint8_t> keep;
  std::vector<uint64_t> dims;
  // Element strides for (b, h, i, j); 0 on a broadcast or missing dimension.
  uint64_t stride[4] = {0, 0, 0, 0};
  uint64_t last = 0;  // keys at or past it are masked out
};

// The score term of every (batch, query head, query, key): padding of an
// external cache, causality, then the mask.
class AttentionBiasSource final : public SdpaBias {
 public:
  AttentionBiasSource(const AttnMask& mask, std::vector<int64_t> offsets,
                      std::vector<std::optional<int64_t>> nonpad, uint64_t total_len, bool is_causal)
      : mask_(mask), offsets_(std::move(offsets)), nonpad_(std::move(nonpad)), total_len_(total_len),
        is_causal_(is_causal) {}

  float value(uint64_t b, uint64_t h, uint64_t i, uint64_t j) const override {
    const int64_t jj = static_cast<int64_t>(j);
    if (nonpad_[b] && jj >= *nonpad_[b]) return kAttentionOnnxNegInf;
    if (is_causal_ && jj > static_cast<int64_t>(i) + offsets_[b]) return kAttentionOnnxNegInf;
    return mask_value(b, h, i, j);
  }
  bool is_empty() const override { return false; }

 private:
  float mask_value(uint64_t b, uint64_t h, uint64_t i, uint64_t j) const {
    if (mask_.kind == AttnMask::Kind::None) return 0.0f;
    if (j >= mask_.last) return kAttentionOnnxNegInf;
    const uint64_t at = b * mask_.stride[0] + h * mask_.stride[1] + i * mask_.stride[2] + j * mask_.stride[3];
    if (mask_.kind == AttnMask::Kind::Float) return mask_.values[at];
    return mask_.keep[at] != 0 ? 0.0f : kAttentionOnnxNegInf;
  }

  const AttnMask& mask_;
  std::vector<int64_t> offsets_;
  std::vector<std::optional<int64_t>> nonpad_;
  uint64_t total_len_;
  bool is_causal_;
};

ep::EpResult<HeadMajorTensor> attention_input_to_head_major(const ep::TensorView& view, std::string_view name,
                                                            bool has_heads, int64_t heads) {
  const std::span<const uint64_t> d = view.dims;
  if (d.size() == 3) {
    if (!has_heads)
      return support::err(kernel_failed(
          "Attention: 3D {} input requires the corresponding q_num_heads/kv_num_heads attribute", name));
    if (heads <= 0) return support::err(kernel_failed("Attention: {} num_heads must be > 0", name));
    const uint64_t n = static_cast<uint64_t>(heads);
    if (d[2] % n != 0)
      return support::err(
          kernel_failed("Attention: 3D {} hidden size {} is not divisible by num_heads {}", name, d[2], n));
    F32Input x = DOVRA_TRY(kernel_input_as_f32(kAttentionOnnxOp, view));
    HeadMajorTensor t{{}, d[0], n, d[1], d[2] / n};
    token_major_to_head_major(x.values(), d[2], 0, {}, t, false);
    return t;
  }
  if (d.size() == 4) {
    F32Input x = DOVRA_TRY(kernel_input_as_f32(kAttentionOnnxOp, view));
    return HeadMajorTensor{std::vector<float>(x.values().begin(), x.values().end()), d[0], d[1], d[2], d[3]};
  }
  return support::err(kernel_failed("Attention: {} must be rank 3 or 4, got rank {}", name, d.size()));
}

ep::EpResult<HeadMajorTensor> attention_concat_past_kv(const HeadMajorTensor* past, HeadMajorTensor cur,
                                                       std::string_view name) {
  if (past != nullptr && !past_fits(*past, cur))
    return support::err(kernel_failed(
        "Attention: past_{} dims (b={},h={},d={}) incompatible with current (b={},h={},d={})", name, past->batch,
        past->heads, past->head_size, cur.batch, cur.heads, cur.head_size));
  return concat_past_kv(past, std::move(cur), false);
}

// The operands after the cache step, with the extents the core reads.
struct AttentionOperands {
  HeadMajorTensor q, present_k, present_v;
  bool q_was_3d = false;
  uint64_t past_len = 0;
  std::optional<std::vector<int64_t>> nonpad;
};

ep::EpResult<AttentionOperands> read_attention_operands(const AttentionOpConfig& c, std::span<const ep::TensorView> in) {
  AttentionOperands o;
  o.q_was_3d = in[0].dims.size() == 3;
  o.q = DOVRA_TRY(attention_input_to_head_major(in[0], "Q", c.has_q_num_heads, c.q_num_heads));
  HeadMajorTensor k = DOVRA_TRY(attention_input_to_head_major(in[1], "K", c.has_kv_num_heads, c.kv_num_heads));
  HeadMajorTensor v = DOVRA_TRY(attention_input_to_head_major(in[2], "V", c.has_kv_num_heads, c.kv_num_heads));
  std::optional<HeadMajorTensor> past_k, past_v;
  if (in.size() >= 5) {
    if (optional_input_present(in, 4) != optional_input_present(in, 5))
      return support::err(kernel_failed("Attention: past_key and past_value must be provided together"));
    if (optional_input_present(in, 4)) {
      past_k = DOVRA_TRY(attention_input_to_head_major(in[4], "past_key", c.has_kv_num_heads, c.kv_num_heads));
      past_v = DOVRA_TRY(attention_input_to_head_major(in[5], "past_value", c.has_kv_num_heads, c.kv_num_heads));
    }
  }
  if (optional_input_present(in, 6)) {
    if (c.since_version < 24)
      return support::err(kernel_failed(
          "Attention: the optional `nonpad_kv_seqlen` input was added in opset 24 and is not valid for opset 23"));
    if (past_k)
      return support::err(kernel_failed(
          "Attention: `nonpad_kv_seqlen` must not be used together with past_key/past_value (external vs. in-op "
          "KV cache)"));
    o.nonpad = DOVRA_TRY(read_index_input_i64(in[6]));
    if (o.nonpad->size() != o.q.batch)
      return support::err(kernel_failed("Attention: nonpad_kv_seqlen length {} must equal batch_size {}",
                                        o.nonpad->size(), o.q.batch));
  }
  o.past_len = past_k ? past_k->seq : 0;
  o.present_k = DOVRA_TRY(attention_concat_past_kv(past_k ? &*past_k : nullptr, std::move(k), "key"));
  o.present_v = DOVRA_TRY(attention_concat_past_kv(past_v ? &*past_v : nullptr, std::move(v), "value"));
  return o;
}

ep::EpResult<void> check_consistency(const AttentionOperands& o) {
  if (o.q.head_size != o.present_k.head_size)
    return support::err(
        kernel_failed("Attention: Q head_size {} != K head_size {}", o.q.head_size, o.present_k.head_size));
  if (o.present_k.seq != o.present_v.seq)
    return support::err(kernel_failed("Attention: present_key seq {} != present_value seq {}", o.present_k.seq,
                                      o.present_v.seq));
  if (o.q.batch != o.present_k.batch || o.q.batch != o.present_v.batch)
    return support::err(kernel_failed("Attention: Q, K, V must share the batch dimension"));
  if (o.present_v.heads != o.present_k.heads)
    return support::err(kernel_failed("Attention: K heads {} != V heads {}", o.present_k.heads, o.present_v.heads));
  if (o.present_k.heads == 0 || o.q.heads % o.present_k.heads != 0)
    return support::err(kernel_failed(
        "Attention: q_num_heads {} must be a positive multiple of kv_num_heads {} (MHA/GQA/MQA)", o.q.heads,
        o.present_k.heads));
  return support::ok;
}

// Reads the mask and checks that it broadcasts to (B, Hq, Sq, T): every
// dimension 1 or the extent, the last also anything up to T (the keys past
// it are masked out). A mask that does not would index outside its data.
ep::EpResult<AttnMask> read_mask(const AttentionOpConfig& c, const ep::TensorView& view,
                                 const uint64_t (&extent)[4]) {
  AttnMask m;
  using DT = ir::DataType;
  if (view.dtype == DT::Bool) {
    m.kind = AttnMask::Kind::Bool;
    m.keep = DOVRA_TRY(read_input_bytes(view));
    for (uint8_t& b : m.keep) b = b != 0;
  } else if (view.dtype == DT::Float32 || view.dtype == DT::Float16 || view.dtype == DT::Float64 ||
             view.dtype == DT::BFloat16) {
    m.kind = AttnMask::Kind::Float;
    F32Input x = DOVRA_TRY(kernel_input_as_f32(kAttentionOnnxOp, view));
    m.values.assign(x.values().begin(), x.values().end());
  } else {
    return support::err(kernel_failed("Attention: attn_mask dtype {} not supported (expected bool or floating-point)",
                                      ir::data_type_name(view.dtype)));
  }
  m.dims.assign(view.dims.begin(), view.dims.end());
  const size_t r = m.dims.size();
  if (r > 4)
    return support::err(kernel_failed("Attention: node '{}': attn_mask must have at most 4 dimensions, got shape {}",
                                      c.node_name, dims_text(m.dims)));
  bool fits = true;
  uint64_t stride = 1;
  for (size_t k = 0; k < r; ++k) {  // k counts from the innermost dimension
    const uint64_t d = m.dims[r - 1 - k], e = extent[3 - k];
    fits = fits && (k == 0 ? d <= e : (d == 1 || d == e));
    m.stride[3 - k] = d == 1 ? 0 : stride;
    stride *= d;
  }
  m.last = r == 0 ? extent[3] : std::min(m.dims.back(), extent[3]);
  if (!fits)
    return support::err(kernel_failed(
        "Attention: node '{}': attn_mask shape {} does not broadcast to (batch={}, q_num_heads={}, q_seq={}, "
        "total_seq={}): each dimension must be 1 or its extent, and the last no longer than total_seq",
        c.node_name, dims_text(m.dims), extent[0], extent[1], extent[2], extent[3]));
  return m;
}

ep::EpResult<void> write_outputs(const AttentionOperands& o, std::span<const float> result,
                                 std::span<const float> capture, std::span<ep::TensorViewMut> out) {
  const uint64_t dv = o.present_v.head_size;
  if (o.q_was_3d) {
    DOVRA_TRY(write_token_major_output(kAttentionOnnxOp, out[0], result, o.q.batch, o.q.heads, o.q.seq, dv, false));
  } else {
    DOVRA_TRY(write_output_from_f32(kAttentionOnnxOp, out[0], result));
  }
  if (out.size() >= 2) DOVRA_TRY(write_output_from_f32(kAttentionOnnxOp, out[1], o.present_k.data));
  if (out.size() >= 3) DOVRA_TRY(write_output_from_f32(kAttentionOnnxOp, out[2], o.present_v.data));
  if (out.size() >= 4) DOVRA_TRY(write_output_from_f32(kAttentionOnnxOp, out[3], capture));
  return support::ok;
}

}  // namespace

ep::EpResult<AttentionOpConfig> AttentionOpConfig::from_node(const ir::Node& node, uint32_t since_version) {
  AttentionOpConfig c;
  c.since_version = since_version;
  c.node_name = node.name;
  if (const float* s = lenient_float_attribute(node, "scale"); s != nullptr && *s > 0.0f) {
    c.has_scale = true;
    c.scale = *s;
  }
  c.is_causal = lenient_int_attribute(node, "is_causal", 0) != 0;
  if (const int64_t* n = lenient_int_attribute(node, "q_num_heads")) c.has_q_num_heads = true, c.q_num_heads = *n;
  if (const int64_t* n = lenient_int_attribute(node, "kv_num_heads")) c.has_kv_num_heads = true, c.kv_num_heads = *n;
  const uint64_t mode = static_cast<uint64_t>(lenient_int_attribute(node, "qk_matmul_output_mode", 0));
  if (mode > 3)
    return support::err(kernel_failed(
        "Attention: qk_matmul_output_mode {} is not supported (only 0, 1, 2, 3 are implemented)", mode));
  c.qk_matmul_output_mode = mode;
  c.softcap = lenient_float_attribute(node, "softcap", 0.0f);
  // Later opsets add a sliding window; computing without it would be wrong,
  // so such a node is refused rather than run.
  for (std::string_view name : {"left_window_size", "right_window_size"})
    if (lenient_int_attribute(node, name, -1) >= 0)
      return support::err(kernel_failed("Attention: `{}` (sliding-window attention) is not supported", name));
  return c;
}

ep::EpResult<void> AttentionKernel::execute(std::span<const ep::TensorView> in,
                                            std::span<ep::TensorViewMut> out) const {
  const AttentionOpConfig& c = config_;
  DOVRA_TRY(check_arity(kAttentionOnnxOp, in.size(), 3, 7, out.size(), 1));
  AttentionOperands o = DOVRA_TRY(read_attention_operands(c, in));
  DOVRA_TRY(check_consistency(o));
  const uint64_t batch = o.q.batch, hq = o.q.heads, sq = o.q.seq, t = o.present_k.seq;
  const uint64_t dk = o.q.head_size, dv = o.present_v.head_size;
  const float scale = c.has_scale ? c.scale : 1.0f / std::sqrt(static_cast<float>(dk));
  AttnMask mask;
  const uint64_t extent[4] = {batch, hq, sq, t};
  if (optional_input_present(in, 3)) mask = DOVRA_TRY(read_mask(c, in[3], extent));
  std::vector<int64_t> offsets(batch, static_cast<int64_t>(o.past_len));
  std::vector<std::optional<int64_t>> nonpad(batch);
  if (o.nonpad)
    for (uint64_t b = 0; b < batch; ++b) {
      nonpad[b] = (*o.nonpad)[b];
      offsets[b] = (*o.nonpad)[b] - static_cast<int64_t>(sq);
    }
  // Without an external cache one causal offset serves every batch, so the
  // core applies it (and skips the hidden keys' scores); the score term is
  // then left only when a mask or padding remains.
  const bool core_causal = c.is_causal && !o.nonpad;
  const AttentionBiasSource source(mask, std::move(offsets), std::move(nonpad), t, c.is_causal && !core_causal);
  const bool no_term = mask.kind == AttnMask::Kind::None && !o.nonpad;
  const NoSdpaBias none;
  const SdpaBias& bias = no_term ? static_cast<const SdpaBias&>(none) : source;
  SdpaOptions opt;
  opt.split_scale = true;
  opt.scale = scale;
  opt.softcap_enabled = c.softcap != 0.0f;
  opt.softcap = c.softcap;
  opt.masked_value = kAttentionOnnxNegInf;
  opt.causal = core_causal;
  opt.causal_offset = static_cast<int64_t>(o.past_len);
  const SdpaInputs sin{o.q.data, o.present_k.data, o.present_v.data, batch, hq, o.present_k.heads, sq, t, dk, dv};
  std::vector<float> result(batch * hq * sq * dv, 0.0f);
  std::vector<float> capture;
  QkCapture cap;
  if (out.size() >= 4) {
    capture.assign(batch * hq * sq * t, 0.0f);
    cap = {capture, static_cast<uint8_t>(c.qk_matmul_output_mode)};
  }
  sdpa_attend_batch(sin, opt, bias, NoSdpaMask(), result, cap);
  return write_outputs(o, result, capture, out);
}

namespace {

class AttentionFactory final : public ep::KernelFactory {
 public:
  explicit AttentionFactory(uint32_t since_version) : since_version_(since_version) {}
  ep::EpResult<std::unique_ptr<ep::Kernel>> create(const ir::Node& node, InputShapes) const override {
    return box_kernel(AttentionKernel(DOVRA_TRY(AttentionOpConfig::from_node(node, since_version_))));
  }

 private:
  uint32_t since_version_;
};

}  // namespace

std::unique_ptr<ep::KernelFactory> attention_factory_23(const RegistrationContext&) {
  return std::make_unique<AttentionFactory>(23);
}

std::unique_ptr<ep::KernelFactory> attention_factory_24(const RegistrationContext&) {
  return std::make_unique<AttentionFactory>(24);
}

std::optional<std::string> admit_attention(const AdmissionInput& in) {
  auto c = AttentionOpConfig::from_node(in.node, 24);
  if (c.is_err()) return c.error().display();
  return std::nullopt;
}

}  // namespace dovra::ep_cpu
