#include "dovra-loader/validate_model_proto.hpp"

#include <fmt/format.h>

#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace dovra::loader {

using onnx_std::GraphProto;
using onnx_std::NodeProto;
using support::err;
using support::ok;
using support::Result;

std::string proto_node_label(const NodeProto& node, size_t position) {
  if (!node.name.empty()) return node.name;
  return fmt::format("<unnamed node #{}>", position);
}

namespace {

std::string display_domain(const std::string& domain) { return domain.empty() ? std::string("ai.onnx") : domain; }

// Rules 1 and 2: one producer per value name, no ref_attr_name outside
// functions. Outputs of a node are examined before its attributes.
Result<void, LoadError> check_producers_and_refs(const GraphProto& graph) {
  std::unordered_map<std::string_view, std::string> producers;
  for (const auto& input : graph.input) {
    if (!input.name.empty()) producers.try_emplace(input.name, "graph input");
  }
  for (size_t i = 0; i < graph.node.size(); ++i) {
    const NodeProto& node = graph.node[i];
    std::string label = proto_node_label(node, i);
    for (const std::string& output : node.output) {
      if (output.empty()) continue;
      std::string description = fmt::format("output of {}", label);
      auto [it, inserted] = producers.try_emplace(output, description);
      if (!inserted) {
        return err(LoadError::DuplicateValueProducer{output, it->second, std::move(description)});
      }
    }
    for (const auto& attr : node.attribute) {
      if (attr.ref_attr_name.empty()) continue;
      return err(LoadError::RefAttributeOutsideFunction{node.op_type, label, display_domain(node.domain), attr.name,
                                                        attr.ref_attr_name});
    }
  }
  return ok;
}

Result<void, LoadError> check_outputs_available(const GraphProto& graph) {
  std::unordered_set<std::string_view> available;
  for (const auto& input : graph.input) available.insert(input.name);
  for (const auto& init : graph.initializer) available.insert(init.name);
  // Sparse initializers are loaded as dense ones, so they are values too.
  for (const auto& sparse : graph.sparse_initializer)
    if (sparse.values) available.insert(sparse.values->name);
  for (const auto& node : graph.node) {
    for (const std::string& output : node.output) available.insert(output);
  }
  for (const auto& output : graph.output) {
    if (output.name.empty() || available.contains(output.name)) continue;
    return err(LoadError::GraphOutputMissingProducer{output.name});
  }
  return ok;
}

Result<void, LoadError> check_subgraph(const GraphProto& subgraph,
                                       const std::unordered_set<std::string_view>& initializer_names) {
  if (!initializer_names.empty()) {
    for (const auto& input : subgraph.input) {
      if (initializer_names.contains(input.name)) {
        return err(LoadError::SubgraphInputShadowsInitializer{input.name});
      }
    }
  }
  return validate_graph_proto(subgraph);
}

}  // namespace

Result<void, LoadError> validate_graph_proto(const GraphProto& graph) {
  DOVRA_TRY(check_producers_and_refs(graph));
  DOVRA_TRY(check_outputs_available(graph));
  std::unordered_set<std::string_view> initializer_names;
  for (const auto& init : graph.initializer) initializer_names.insert(init.name);
  for (const auto& sparse : graph.sparse_initializer)
    if (sparse.values) initializer_names.insert(sparse.values->name);
  for (const NodeProto& node : graph.node) {
    for (const auto& attr : node.attribute) {
      if (attr.g) DOVRA_TRY(check_subgraph(*attr.g, initializer_names));
      for (const GraphProto& sub : attr.graphs) DOVRA_TRY(check_subgraph(sub, initializer_names));
    }
  }
  return ok;
}

Result<ModelProtoCounts, LoadError> validate_model_proto(const onnx_std::ModelProto& model) {
  if (model.ir_version <= 0) return err(LoadError::InvalidIrVersion{model.ir_version});
  if (model.ir_version >= 3 && model.opset_import.empty()) {
    return err(LoadError::MissingModelOpsetImport{model.ir_version});
  }
  if (model.graph) DOVRA_TRY(validate_graph_proto(*model.graph));
  ModelProtoCounts counts;
  counts.graph_count = model.graph ? 1 : 0;
  counts.metadata_props = model.metadata_props.size();
  return counts;
}

}  // namespace dovra::loader
