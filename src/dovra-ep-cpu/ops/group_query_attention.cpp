#include "dovra-ep-cpu/ops/group_query_attention.hpp"

#include <fmt/format.h>

#include "dovra-ep-cpu/attributes.hpp"
#include "dovra-ep-cpu/function_factory.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/strided/strided.hpp"
#include "dovra-ep-cpu/ops/attention_ops.hpp"
#include "dovra-ep-cpu/ops/group_query_attention_parts.hpp"

namespace dovra::ep_cpu {
namespace {

using gqa::kOp;

ep::EpError refused(std::string_view message) {
  return kernel_failed(fmt::format("{}: {}", kOp, message));
}

// A head count: an Int above 0. Another kind counts as missing.
ep::EpResult<uint64_t> required_heads(const ir::Node& node, std::string_view name) {
  const int64_t* v = lenient_int_attribute(node, name);
  if (v == nullptr) return support::err(refused(fmt::format("missing required `{}` attribute", name)));
  if (*v <= 0) return support::err(refused(fmt::format("`{}` must be > 0", name)));
  return static_cast<uint64_t>(*v);
}

// The quantised-cache attributes: anything but the text "NONE" is refused,
// whatever its kind.
ep::EpResult<void> refuse_quantized_cache(const ir::Node& node) {
  for (std::string_view name : {"k_quant_type", "v_quant_type"}) {
    const ir::AttributeValue* v = node.attribute(name);
    if (v != nullptr && v->as_str() != std::optional<std::string_view>("NONE"))
      return support::err(
          refused(fmt::format("`{}` other than NONE is not yet supported by the f32 CPU kernel", name)));
  }
  const int64_t* bits = lenient_int_attribute(node, "kv_cache_bit_width");
  if (bits != nullptr && *bits != 0) return support::err(refused("quantized KV cache is not yet supported"));
  return support::ok;
}

ep::EpResult<void> refuse_unsupported_outputs(const ir::Node& node) {
  const int64_t* qk = lenient_int_attribute(node, "qk_output");
  if (qk != nullptr && *qk != 0) return support::err(refused("qk_output is not yet supported"));
  const int64_t* smooth = lenient_int_attribute(node, "smooth_softmax");
  if (smooth != nullptr && *smooth == 1) return support::err(refused("smooth_softmax is not yet supported"));
  return support::ok;
}

}  // namespace

ep::EpResult<GroupQueryAttentionKernel> GroupQueryAttentionKernel::from_attributes(const ir::Node& node) {
  GroupQueryAttentionKernel k;
  k.num_heads = DOVRA_TRY(required_heads(node, "num_heads"));
  k.kv_num_heads = DOVRA_TRY(required_heads(node, "kv_num_heads"));
  if (k.num_heads % k.kv_num_heads != 0)
    return support::err(refused(fmt::format("num_heads {} must be a multiple of kv_num_heads {}",
                                            k.num_heads, k.kv_num_heads)));
  DOVRA_TRY(refuse_quantized_cache(node));
  DOVRA_TRY(refuse_unsupported_outputs(node));
  if (const float* cap = lenient_float_attribute(node, "softcap")) {
    if (*cap < 0.0f) return support::err(refused("softcap must be non-negative"));
    k.softcap = *cap;
  }
  if (const float* scale = lenient_float_attribute(node, "scale"); scale != nullptr && *scale > 0.0f)
    k.scale = *scale;
  k.do_rotary = lenient_int_attribute(node, "do_rotary", 0) != 0;
  k.rotary_interleaved = lenient_int_attribute(node, "rotary_interleaved", 0) != 0;
  k.local_window_size = lenient_int_attribute(node, "local_window_size", -1);
  return k;
}

std::optional<std::string> check_group_query_attention_attributes(const ir::Node& node) {
  auto k = GroupQueryAttentionKernel::from_attributes(node);
  if (k.is_err()) return k.error().display();
  return std::nullopt;
}

namespace gqa {

ep::EpResult<void> write_gqa_output(const ep::TensorViewMut& out, std::span<const float> values) {
  return write_output_from_f32(kOp, out, values);
}

namespace {

// Output 0's own memory when the attention can write it directly: a
// contiguous Float32 view of exactly n values that overlaps no cache the
// attention reads.
std::optional<std::span<float>> direct_output(const ep::TensorViewMut& out, uint64_t n,
                                              const PresentCache& present) {
  if (out.dtype != ir::DataType::Float32 || out.data == nullptr || !out.is_contiguous() ||
      out.element_count() != n || out.check_raw_layout().is_err())
    return std::nullopt;
  std::span<float> span = out.contiguous_span<float>();
  auto overlaps = [&](std::span<const float> cache) {
    return byte_ranges_overlap(reinterpret_cast<const std::byte*>(span.data()), span.size_bytes(),
                               reinterpret_cast<const std::byte*>(cache.data()), cache.size_bytes());
  };
  if (overlaps(present.key) || overlaps(present.value)) return std::nullopt;
  return span;
}

}  // namespace
}  // namespace gqa

ep::EpResult<void> GroupQueryAttentionKernel::execute(std::span<const ep::TensorView> inputs,
                                                      std::span<ep::TensorViewMut> outputs) const {
  return execute_with_path(inputs, outputs, std::nullopt);
}

ep::EpResult<void> GroupQueryAttentionKernel::execute_with_path(std::span<const ep::TensorView> inputs,
                                                                std::span<ep::TensorViewMut> outputs,
                                                                std::optional<GqaPathChoice> forced) const {
  gqa::Problem p = DOVRA_TRY(gqa::read_and_validate(*this, inputs, outputs.size()));
  gqa::apply_rotation(*this, p);
  gqa::PresentCache present = gqa::update_present_cache(*this, p, inputs, outputs);
  const uint64_t n = p.batch() * p.q_len() * num_heads * p.head_dim();
  if (auto direct = gqa::direct_output(outputs[0], n, present)) {
    gqa::attend(*this, p, present, forced, *direct);
  } else {
    std::vector<float> result(n, 0.0f);
    gqa::attend(*this, p, present, forced, result);
    DOVRA_TRY(gqa::write_gqa_output(outputs[0], result));
  }
  if (present.strategy != gqa::PresentCache::Strategy::Fresh) return support::ok;
  if (outputs.size() >= 2) DOVRA_TRY(gqa::write_gqa_output(outputs[1], present.key));
  if (outputs.size() >= 3) DOVRA_TRY(gqa::write_gqa_output(outputs[2], present.value));
  return support::ok;
}

CreateResult create_group_query_attention(const ir::Node& node, InputShapes) {
  return box_kernel(DOVRA_TRY(GroupQueryAttentionKernel::from_attributes(node)));
}

std::optional<std::string> admit_group_query_attention(const AdmissionInput& in) {
  return check_group_query_attention_attributes(in.node);
}

}  // namespace dovra::ep_cpu
