#include "dovra-loader/function_table.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "dovra-loader/graph_builder.hpp"
#include "dovra-loader/opset_merge.hpp"

namespace dovra::loader {

using onnx_std::FunctionProto;
using onnx_std::GraphProto;
using onnx_std::NodeProto;
using support::Result;

namespace {

bool nodes_refer_to_attributes(const std::vector<NodeProto>& nodes) {
  for (const NodeProto& node : nodes) {
    for (const auto& attr : node.attribute) {
      if (!attr.ref_attr_name.empty()) return true;
      if (attr.g && nodes_refer_to_attributes(attr.g->node)) return true;
      for (const GraphProto& g : attr.graphs) {
        if (nodes_refer_to_attributes(g.node)) return true;
      }
    }
  }
  return false;
}

GraphProto body_graph(const FunctionProto& function) {
  GraphProto graph;
  graph.node = function.node;
  for (const std::string& name : function.input) graph.input.emplace_back().name = name;
  for (const std::string& name : function.output) graph.output.emplace_back().name = name;
  return graph;
}

}  // namespace

Result<ir::ModelFunction, LoadError> build_model_function(const FunctionProto& function) {
  ir::ModelFunction record;
  record.domain = fold_domain(function.domain);
  record.name = function.name;
  record.inputs = function.input;
  record.outputs = function.output;
  ir::Graph body = DOVRA_TRY(build_subgraph(body_graph(function)));
  for (const auto& entry : function.opset_import) {
    if (entry.version <= 0) continue;
    body.opset_imports.insert_or_assign(fold_domain(entry.domain), static_cast<uint64_t>(entry.version));
  }
  record.body = support::Box<ir::Graph>(std::move(body));
  record.attributes = function.attribute;
  for (const auto& attr : function.attribute_proto) {
    if (!attr.name.empty()) record.attributes.push_back(attr.name);
  }
  std::sort(record.attributes.begin(), record.attributes.end());
  record.attributes.erase(std::unique(record.attributes.begin(), record.attributes.end()), record.attributes.end());
  record.has_attribute_refs = nodes_refer_to_attributes(function.node);
  return record;
}

Result<ModelFunctionTable, LoadError> build_model_function_table(const std::vector<FunctionProto>& functions) {
  ModelFunctionTable table;
  for (const FunctionProto& function : functions) {
    ir::FunctionKey key{fold_domain(function.domain), function.name};
    if (table.ambiguous.contains(key)) continue;
    if (auto it = table.functions.find(key); it != table.functions.end()) {
      table.functions.erase(it);
      table.ambiguous.insert(std::move(key));
      continue;
    }
    ir::ModelFunction record = DOVRA_TRY(build_model_function(function));
    table.functions.emplace(std::move(key), std::move(record));
  }
  return table;
}

}  // namespace dovra::loader
