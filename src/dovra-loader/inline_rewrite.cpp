// The rewriting helpers of function inlining: displays, used names,
// attribute references and captured names.
#include <fmt/format.h>

#include <functional>
#include <utility>

#include "dovra-loader/inline_state.hpp"

namespace dovra::loader {

using onnx_std::AttributeProto;
using onnx_std::FunctionProto;
using onnx_std::GraphProto;
using onnx_std::NodeProto;
using support::err;
using support::ok;
using support::Result;

size_t InlineFunctionKeyHash::operator()(const InlineFunctionKey& k) const noexcept {
  std::hash<std::string> h;
  size_t seed = h(k.domain);
  seed ^= h(k.name) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  seed ^= h(k.overload) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  return seed;
}

void InlineState::add_functions(const std::vector<FunctionProto>& list) {
  for (const FunctionProto& function : list) {
    functions.insert_or_assign(InlineFunctionKey{function.domain, function.name, function.overload}, &function);
    function_versions.emplace(&function, function_opset_versions(function));
  }
}

std::optional<int64_t> InlineState::node_version(const std::string& domain) const {
  const auto* versions = enclosing_versions();
  if (versions == nullptr) return std::nullopt;
  auto it = versions->find(fold_domain(domain));
  return it == versions->end() ? std::nullopt : std::optional<int64_t>(it->second);
}

std::string function_display(const InlineFunctionKey& key) {
  const std::string_view domain = key.domain.empty() ? std::string_view("ai.onnx") : key.domain;
  if (key.overload.empty()) return fmt::format("{}::{}", domain, key.name);
  return fmt::format("{}::{}:{}", domain, key.name, key.overload);
}

std::string call_node_display(const NodeProto& node) {
  if (!node.name.empty()) return node.name;
  return fmt::format("<{}::{} (unnamed)>", node.domain, node.op_type);
}

void collect_used_value_names(const GraphProto& graph, std::unordered_set<std::string>& used) {
  for (const auto& info : graph.input) used.insert(info.name);
  for (const auto& info : graph.output) used.insert(info.name);
  for (const auto& info : graph.value_info) used.insert(info.name);
  for (const auto& init : graph.initializer) used.insert(init.name);
  for (const auto& sparse : graph.sparse_initializer) {
    if (sparse.values) used.insert(sparse.values->name);
  }
  for (const NodeProto& node : graph.node) {
    for (const std::string& name : node.input) {
      if (!name.empty()) used.insert(name);
    }
    for (const std::string& name : node.output) {
      if (!name.empty()) used.insert(name);
    }
    for (const AttributeProto& attr : node.attribute) {
      if (attr.g) collect_used_value_names(*attr.g, used);
      for (const GraphProto& g : attr.graphs) collect_used_value_names(g, used);
    }
  }
}

namespace {

AttributeProto renamed_copy(const AttributeProto& source, const std::string& name) {
  AttributeProto out = source;
  out.name = name;
  out.ref_attr_name.clear();
  return out;
}

Result<void, LoadError> resolve_graph_nodes(GraphProto& graph, const NodeProto& call, const FunctionProto& function,
                                            const std::string& display) {
  for (NodeProto& node : graph.node) DOVRA_TRY(resolve_node_attributes(node, call, function, display));
  return ok;
}

}  // namespace

Result<std::optional<AttributeProto>, LoadError> resolve_function_attribute(const AttributeProto& attr,
                                                                            const NodeProto& call,
                                                                            const FunctionProto& function,
                                                                            const std::string& display) {
  if (attr.ref_attr_name.empty()) return std::optional<AttributeProto>(attr);
  const std::string& ref = attr.ref_attr_name;
  for (const AttributeProto& given : call.attribute) {
    if (given.name == ref) return std::optional<AttributeProto>(renamed_copy(given, attr.name));
  }
  for (const AttributeProto& fallback : function.attribute_proto) {
    if (fallback.name == ref) return std::optional<AttributeProto>(renamed_copy(fallback, attr.name));
  }
  for (const std::string& declared : function.attribute) {
    if (declared == ref) {
      return err(LoadError::MissingRequiredFunctionAttribute{display, call_node_display(call), ref});
    }
  }
  return std::optional<AttributeProto>();
}

Result<void, LoadError> resolve_node_attributes(NodeProto& body_node, const NodeProto& call,
                                                const FunctionProto& function, const std::string& display) {
  std::vector<AttributeProto> resolved;
  resolved.reserve(body_node.attribute.size());
  for (const AttributeProto& attr : body_node.attribute) {
    std::optional<AttributeProto> r = DOVRA_TRY(resolve_function_attribute(attr, call, function, display));
    if (!r) continue;
    if (r->g) DOVRA_TRY(resolve_graph_nodes(*r->g, call, function, display));
    for (GraphProto& g : r->graphs) DOVRA_TRY(resolve_graph_nodes(g, call, function, display));
    resolved.push_back(std::move(*r));
  }
  body_node.attribute = std::move(resolved);
  return ok;
}

namespace {

void rename_in_place(std::string& name, const RenameMap& renames) {
  if (auto it = renames.find(name); it != renames.end()) name = it->second;
}

}  // namespace

void rename_captured_names(GraphProto& graph, const RenameMap& renames) {
  std::unordered_set<std::string> local;
  for (const auto& info : graph.input) local.insert(info.name);
  for (const auto& init : graph.initializer) local.insert(init.name);
  for (const auto& sparse : graph.sparse_initializer) {
    if (sparse.values) local.insert(sparse.values->name);
  }
  for (const NodeProto& node : graph.node) {
    for (const std::string& name : node.output) local.insert(name);
  }
  // The captured map: the given map without the subgraph's own names. It is
  // copied only when one of those names is a key.
  RenameMap filtered;
  const RenameMap* captured = &renames;
  for (const std::string& name : local) {
    if (renames.contains(name)) {
      filtered = renames;
      for (const std::string& own : local) filtered.erase(own);
      captured = &filtered;
      break;
    }
  }
  for (NodeProto& node : graph.node) {
    for (std::string& name : node.input) rename_in_place(name, *captured);
    for (std::string& name : node.output) rename_in_place(name, *captured);
    for (AttributeProto& attr : node.attribute) {
      if (attr.g) rename_captured_names(*attr.g, *captured);
      for (GraphProto& g : attr.graphs) rename_captured_names(g, *captured);
    }
  }
  for (auto& info : graph.output) rename_in_place(info.name, *captured);
}

}  // namespace dovra::loader
