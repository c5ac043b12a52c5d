#include "dovra-ep-cpu/attributes.hpp"

#include <fmt/format.h>

#include "dovra-support/text.hpp"

namespace dovra::ep_cpu {
namespace {

using Kind = ir::AttributeValue::Kind;

ep::EpError wrong_kind(const ir::Node& node, std::string_view name, Kind expected, Kind found) {
  return ep::EpError::kernel_failed(fmt::format(
      "{}: node {}: attribute '{}' must be {}, got {}", node.op_type, support::debug_str(node.name),
      name, attribute_kind_name(expected), attribute_kind_name(found)));
}

// The attribute when present with `kind`; an error when present otherwise.
ep::EpResult<const ir::AttributeValue*> typed(const ir::Node& node, std::string_view name,
                                              Kind kind) {
  const ir::AttributeValue* value = node.attribute(name);
  if (value != nullptr && value->kind() != kind)
    return support::err(wrong_kind(node, name, kind, value->kind()));
  return value;
}

}  // namespace

std::string_view attribute_kind_name(Kind kind) {
  static constexpr std::string_view kNames[] = {
      "Int", "Float", "String", "Ints", "Floats", "Strings", "Tensor",
      "Tensors", "SparseTensor", "SparseTensors", "Graph", "Graphs", "TypeProto", "TypeProtos"};
  return kNames[static_cast<size_t>(kind)];
}

ep::EpResult<int64_t> int_attribute(const ir::Node& node, std::string_view name, int64_t fallback) {
  const ir::AttributeValue* v = DOVRA_TRY(typed(node, name, Kind::Int));
  return v ? *v->as_int() : fallback;
}

ep::EpResult<float> float_attribute(const ir::Node& node, std::string_view name, float fallback) {
  const ir::AttributeValue* v = DOVRA_TRY(typed(node, name, Kind::Float));
  return v ? *v->as_float() : fallback;
}

ep::EpResult<bool> flag_attribute(const ir::Node& node, std::string_view name, bool fallback) {
  const ir::AttributeValue* v = DOVRA_TRY(typed(node, name, Kind::Int));
  return v ? *v->as_int() != 0 : fallback;
}

ep::EpResult<std::optional<int64_t>> optional_int_attribute(const ir::Node& node,
                                                            std::string_view name) {
  const ir::AttributeValue* v = DOVRA_TRY(typed(node, name, Kind::Int));
  return v ? std::optional(*v->as_int()) : std::nullopt;
}

ep::EpResult<std::optional<std::vector<int64_t>>> ints_attribute(const ir::Node& node,
                                                                 std::string_view name) {
  const ir::AttributeValue* v = DOVRA_TRY(typed(node, name, Kind::Ints));
  return v ? std::optional(*v->as_ints()) : std::nullopt;
}

ep::EpResult<std::optional<std::vector<float>>> floats_attribute(const ir::Node& node,
                                                                 std::string_view name) {
  const ir::AttributeValue* v = DOVRA_TRY(typed(node, name, Kind::Floats));
  return v ? std::optional(*v->as_floats()) : std::nullopt;
}

ep::EpResult<std::optional<std::string>> string_attribute(const ir::Node& node,
                                                          std::string_view name) {
  const ir::AttributeValue* v = DOVRA_TRY(typed(node, name, Kind::String));
  if (v == nullptr) return std::optional<std::string>();
  auto text = v->as_str();
  if (!text)
    return support::err(ep::EpError::kernel_failed(
        fmt::format("{}: node {}: attribute '{}' is not valid UTF-8", node.op_type,
                    support::debug_str(node.name), name)));
  return std::optional<std::string>(std::string(*text));
}

const int64_t* lenient_int_attribute(const ir::Node& node, std::string_view name) {
  const ir::AttributeValue* a = node.attribute(name);
  return a != nullptr ? a->as_int() : nullptr;
}

const std::vector<int64_t>* lenient_ints_attribute(const ir::Node& node, std::string_view name) {
  const ir::AttributeValue* a = node.attribute(name);
  return a != nullptr ? a->as_ints() : nullptr;
}

const float* lenient_float_attribute(const ir::Node& node, std::string_view name) {
  const ir::AttributeValue* a = node.attribute(name);
  return a != nullptr ? a->as_float() : nullptr;
}

std::optional<std::string_view> lenient_str_attribute(const ir::Node& node, std::string_view name) {
  const ir::AttributeValue* a = node.attribute(name);
  return a != nullptr ? a->as_str() : std::nullopt;
}

int64_t lenient_int_attribute(const ir::Node& node, std::string_view name, int64_t fallback) {
  const int64_t* v = lenient_int_attribute(node, name);
  return v != nullptr ? *v : fallback;
}

float lenient_float_attribute(const ir::Node& node, std::string_view name, float fallback) {
  const float* v = lenient_float_attribute(node, name);
  return v != nullptr ? *v : fallback;
}

}  // namespace dovra::ep_cpu
