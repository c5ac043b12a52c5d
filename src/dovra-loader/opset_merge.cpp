#include "dovra-loader/opset_merge.hpp"

#include <algorithm>
#include <utility>

namespace dovra::loader {

using onnx_std::AttributeProto;

std::string fold_domain(std::string_view domain) {
  if (domain == "ai.onnx") return {};
  return std::string(domain);
}

void record_opset_import(MergedOpsetTable& table, std::string_view domain, int64_t version, bool from_model) {
  std::string folded = fold_domain(domain);
  if (from_model && folded.empty() && !table.default_form) table.default_form = std::string(domain);
  auto it = table.versions.find(folded);
  if (it == table.versions.end()) {
    table.order.push_back(folded);
    table.versions.emplace(std::move(folded), MergedOpsetTable::Entry{version, from_model && version > 0});
    return;
  }
  MergedOpsetTable::Entry& entry = it->second;
  if (from_model) {
    // The model's own list is read as graph building reads it: entries of
    // version 0 or less are skipped, a later entry replaces an earlier one.
    if (version > 0) entry = {version, true};
    return;
  }
  // A function never changes a version the model imports. Otherwise the
  // largest version wins (a skipped model entry of version 0 or less is
  // below every usable function version).
  if (!entry.model_owned) entry.version = std::max(entry.version, version);
}

std::vector<onnx_std::OperatorSetIdProto> merge_opset_imports(const onnx_std::ModelProto& model) {
  MergedOpsetTable table;
  for (const auto& entry : model.opset_import) record_opset_import(table, entry.domain, entry.version, true);
  for (const auto& function : model.functions) {
    for (const auto& entry : function.opset_import) record_opset_import(table, entry.domain, entry.version, false);
  }
  std::vector<onnx_std::OperatorSetIdProto> merged;
  merged.reserve(table.order.size());
  for (const std::string& domain : table.order) {
    onnx_std::OperatorSetIdProto out;
    out.domain = domain.empty() ? table.default_form.value_or(std::string()) : domain;
    out.version = table.versions.at(domain).version;
    merged.push_back(std::move(out));
  }
  return merged;
}

std::unordered_map<std::string, int64_t> function_opset_versions(const onnx_std::FunctionProto& function) {
  std::unordered_map<std::string, int64_t> versions;
  for (const auto& entry : function.opset_import) {
    if (entry.version <= 0) continue;
    versions.insert_or_assign(fold_domain(entry.domain), entry.version);
  }
  return versions;
}

namespace {

bool is_element_type_code(int64_t code) { return code >= 1 && code <= ir::kMaxDataTypeCode; }

// The tensor element type a value info declares, when it declares one.
std::optional<uint8_t> declared_tensor_type(const onnx_std::ValueInfoProto& info) {
  if (!info.type) return std::nullopt;
  const auto* tensor = std::get_if<onnx_std::TypeProto::Tensor>(&info.type->value);
  if (tensor == nullptr || !is_element_type_code(tensor->elem_type)) return std::nullopt;
  return static_cast<uint8_t>(tensor->elem_type);
}

}  // namespace

KeepPredicateMaps build_keep_predicate_maps(const onnx_std::ModelProto& model,
                                            const std::vector<onnx_std::OperatorSetIdProto>& merged) {
  KeepPredicateMaps maps;
  for (const auto& entry : merged) {
    if (entry.version > 0) maps.domain_versions.insert_or_assign(fold_domain(entry.domain), entry.version);
  }
  if (!model.graph) return maps;
  const onnx_std::GraphProto& graph = *model.graph;
  for (const auto* list : {&graph.value_info, &graph.input, &graph.output}) {
    for (const auto& info : *list) {
      if (auto code = declared_tensor_type(info)) maps.name_types.insert_or_assign(info.name, *code);
    }
  }
  for (const auto& tensor : graph.initializer) {
    if (is_element_type_code(tensor.data_type)) {
      maps.name_types.try_emplace(tensor.name, static_cast<uint8_t>(tensor.data_type));
    }
  }
  return maps;
}

std::vector<uint8_t> collect_input_element_types(const std::vector<std::string>& inputs,
                                                 const std::unordered_map<std::string, uint8_t>& name_types) {
  std::vector<uint8_t> types;
  types.reserve(inputs.size());
  for (const std::string& name : inputs) {
    auto it = name_types.find(name);
    types.push_back(it == name_types.end() ? 0 : it->second);
  }
  return types;
}

namespace {

std::vector<std::string> byte_strings(const std::vector<support::Bytes>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& b : list) out.emplace_back(b.as_string_view());
  return out;
}

// The attribute value of a scalar or list attribute, by its declared type.
std::optional<ir::AttributeValue> plain_attribute_value(const AttributeProto& attr) {
  using V = decltype(ir::AttributeValue::v);
  switch (attr.type) {
    case AttributeProto::FLOAT: return ir::AttributeValue{V(std::in_place_index<ir::AttributeValue::Float>, attr.f)};
    case AttributeProto::INT: return ir::AttributeValue{V(std::in_place_index<ir::AttributeValue::Int>, attr.i)};
    case AttributeProto::STRING:
      return ir::AttributeValue{V(std::in_place_index<ir::AttributeValue::String>, attr.s.as_string_view())};
    case AttributeProto::FLOATS:
      return ir::AttributeValue{V(std::in_place_index<ir::AttributeValue::Floats>, attr.floats)};
    case AttributeProto::INTS: return ir::AttributeValue{V(std::in_place_index<ir::AttributeValue::Ints>, attr.ints)};
    case AttributeProto::STRINGS:
      return ir::AttributeValue{V(std::in_place_index<ir::AttributeValue::Strings>, byte_strings(attr.strings))};
    default: return std::nullopt;
  }
}

}  // namespace

ir::Node keep_predicate_call_node(const onnx_std::NodeProto& call) {
  ir::Node node;
  node.id = ir::NodeId(0);
  node.name = call.name;
  node.op_type = call.op_type;
  node.domain = fold_domain(call.domain);
  for (const AttributeProto& attr : call.attribute) {
    if (auto value = plain_attribute_value(attr)) node.attributes.insert_or_assign(attr.name, std::move(*value));
  }
  return node;
}

bool keep_function_call(const InlineKeepPredicate& predicate, const KeepPredicateMaps& maps,
                        const onnx_std::NodeProto& call,
                        const std::unordered_map<std::string, int64_t>* enclosing_function_versions) {
  ir::Node node = keep_predicate_call_node(call);
  int64_t version = 1;
  bool found = false;
  if (enclosing_function_versions != nullptr) {
    if (auto it = enclosing_function_versions->find(node.domain); it != enclosing_function_versions->end()) {
      version = it->second;
      found = true;
    }
  }
  if (!found) {
    if (auto it = maps.domain_versions.find(node.domain); it != maps.domain_versions.end()) version = it->second;
  }
  std::vector<uint8_t> types = collect_input_element_types(call.input, maps.name_types);
  return predicate(node, version, std::span<const uint8_t>(types));
}

}  // namespace dovra::loader
