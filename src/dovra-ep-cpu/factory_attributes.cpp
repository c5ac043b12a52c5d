#include "dovra-ep-cpu/factory_attributes.hpp"

#include <bit>
#include <cstring>

#include "dovra-ep-cpu/attributes.hpp"
#include "dovra-support/panic.hpp"

namespace dovra::ep_cpu {
namespace {

template <class T>
void append_le(std::vector<uint8_t>& out, T v) {
  static_assert(std::endian::native == std::endian::little);
  uint8_t bytes[sizeof(T)];
  std::memcpy(bytes, &v, sizeof(T));
  out.insert(out.end(), bytes, bytes + sizeof(T));
}

template <class T>
std::vector<uint8_t> le_bytes(const std::vector<T>& values) {
  std::vector<uint8_t> out;
  out.reserve(values.size() * sizeof(T));
  for (T v : values) append_le(out, v);
  return out;
}

}  // namespace

ep::EpResult<GemmAttributes> read_gemm_attributes(const ir::Node& node) {
  GemmAttributes a;
  a.alpha = DOVRA_TRY(float_attribute(node, "alpha", 1.0f));
  a.beta = DOVRA_TRY(float_attribute(node, "beta", 1.0f));
  a.trans_a = DOVRA_TRY(flag_attribute(node, "transA", false));
  a.trans_b = DOVRA_TRY(flag_attribute(node, "transB", false));
  return a;
}

ep::EpResult<SplitAttributes> read_split_attributes(const ir::Node& node) {
  SplitAttributes a;
  a.axis = DOVRA_TRY(int_attribute(node, "axis", 0));
  a.split = DOVRA_TRY(ints_attribute(node, "split"));
  a.num_outputs = DOVRA_TRY(optional_int_attribute(node, "num_outputs"));
  return a;
}

ep::EpResult<ArgReduceAttributes> read_arg_reduce_attributes(const ir::Node& node,
                                                             bool select_max) {
  ArgReduceAttributes a;
  a.axis = DOVRA_TRY(int_attribute(node, "axis", 0));
  a.select_max = select_max;
  a.keepdims = DOVRA_TRY(flag_attribute(node, "keepdims", true));
  a.select_last_index = DOVRA_TRY(flag_attribute(node, "select_last_index", false));
  return a;
}

ep::EpResult<ActivationParams> read_activation_params(const ir::Node& node, Activation kind) {
  ActivationParams p;
  p.kind = kind;
  switch (kind) {
    case Activation::Elu: p.alpha = DOVRA_TRY(float_attribute(node, "alpha", 1.0f)); break;
    case Activation::Celu: {
      float alpha = DOVRA_TRY(float_attribute(node, "alpha", 1.0f));
      p.alpha = alpha == 0.0f ? 1.0f : alpha;  // either zero would divide by zero
      break;
    }
    case Activation::HardSigmoid:
      p.alpha = DOVRA_TRY(float_attribute(node, "alpha", 0.2f));
      p.beta = DOVRA_TRY(float_attribute(node, "beta", 0.5f));
      break;
    case Activation::Selu:
      p.alpha = DOVRA_TRY(float_attribute(node, "alpha", 1.6732632f));
      p.gamma = DOVRA_TRY(float_attribute(node, "gamma", 1.050701f));
      break;
    case Activation::Mish:
    case Activation::Silu: break;
    default:
      support::panic("read_activation_params: this activation's factory reads its own attributes");
  }
  return p;
}

ep::EpResult<float> read_quick_gelu_alpha(const ir::Node& node) {
  return float_attribute(node, "alpha", 1.702f);
}

std::optional<std::vector<uint8_t>> constant_payload(const ir::Node& node) {
  auto find = [&](std::string_view name) { return node.attribute(name); };
  if (const auto* v = find("value"); v && v->as_tensor()) {
    const support::Bytes& data = v->as_tensor()->data;
    return std::vector<uint8_t>(data.data(), data.data() + data.size());
  }
  if (const auto* v = find("value_float"); v && v->as_float()) {
    std::vector<uint8_t> out;
    append_le(out, *v->as_float());
    return out;
  }
  if (const auto* v = find("value_floats"); v && v->as_floats()) return le_bytes(*v->as_floats());
  if (const auto* v = find("value_int"); v && v->as_int()) {
    std::vector<uint8_t> out;
    append_le(out, *v->as_int());
    return out;
  }
  if (const auto* v = find("value_ints"); v && v->as_ints()) return le_bytes(*v->as_ints());
  return std::nullopt;
}

}  // namespace dovra::ep_cpu
