#include "dovra-loader/node_validation.hpp"

#include <algorithm>
#include <functional>
#include <unordered_set>

#include "dovra-loader/labels.hpp"

namespace dovra::loader {
namespace {

using NodeCheck = std::function<support::Result<void, LoadError>(const ir::Node&)>;

// Live nodes in id order first, then every subgraph, recursively.
support::Result<void, LoadError> walk_nodes(const ir::Graph& graph, const NodeCheck& check) {
  for (const auto& slot : graph.nodes.slots())
    if (slot) DOVRA_TRY(check(*slot));
  for (const auto& [key, sub] : graph.subgraphs) DOVRA_TRY(walk_nodes(sub, check));
  return support::ok;
}

bool is_graph_attribute(const ir::AttributeValue& a) {
  return a.kind() == ir::AttributeValue::GraphValue || a.kind() == ir::AttributeValue::Graphs;
}

}  // namespace

support::Result<void, LoadError> check_node_domains_imported(const ir::Graph& graph,
                                                             const OpsetImports& imports) {
  return walk_nodes(graph, [&](const ir::Node& n) -> support::Result<void, LoadError> {
    if (imports.contains(n.domain)) return support::ok;
    return support::err(LoadError::MissingOpsetImport{n.op_type, node_label(n), display_domain(n.domain)});
  });
}

support::Result<void, LoadError> check_control_flow_subgraphs(const ir::Graph& graph) {
  return walk_nodes(graph, [](const ir::Node& n) -> support::Result<void, LoadError> {
    // The attribute map is ordered by name, so the first graph attribute is
    // the smallest name.
    auto first = std::find_if(n.attributes.begin(), n.attributes.end(),
                              [](const auto& kv) { return is_graph_attribute(kv.second); });
    if (first == n.attributes.end()) return support::ok;
    if (n.domain.empty() && (n.op_type == "If" || n.op_type == "Loop" || n.op_type == "Scan"))
      return support::ok;
    return support::err(LoadError::UnsupportedControlFlow{n.op_type, node_label(n),
                                                          display_domain(n.domain), first->first});
  });
}

support::Result<void, LoadError> check_einsum_nodes(const ir::Graph& graph, const OpsetImports&) {
  // The equation planner is not part of the runtime yet, so an Einsum node
  // cannot be checked, let alone run: refuse it plainly.
  return walk_nodes(graph, [](const ir::Node& n) -> support::Result<void, LoadError> {
    if (n.op_type != "Einsum" || !n.domain.empty()) return support::ok;
    return support::err(LoadError::InvalidEinsum{
        node_label(n), "Einsum is not supported by this runtime yet; HOW: rewrite the node as MatMul, "
                       "Transpose and ReduceSum, or run the model on another runtime"});
  });
}

support::Result<void, LoadError> check_tensor_refs_sourced(const ir::Graph& graph) {
  std::unordered_set<ir::ValueId> inputs(graph.inputs.begin(), graph.inputs.end());
  for (const auto& slot : graph.nodes.slots()) {
    if (!slot) continue;
    const ir::Node& n = *slot;
    for (const auto& in : n.inputs) {
      if (!in) continue;
      const ir::Value* v = graph.try_value(*in);
      if (!v || v->producer || inputs.contains(*in) || graph.initializers.contains(*in)) continue;
      return support::err(
          LoadError::DanglingTensorRef{n.op_type, node_label(n), display_domain(n.domain), value_label(*v)});
    }
  }
  return support::ok;
}

support::Result<void, LoadError> check_initializers_unproduced(const ir::Graph& graph) {
  for (const auto& [id, data] : graph.initializers) {
    const ir::Value* v = graph.try_value(id);
    if (v && v->producer)
      return support::err(LoadError::InitializerHasProducer{value_label(*v), producer_label(graph, *v->producer)});
  }
  return support::ok;
}

support::Result<void, LoadError> validate_loaded_model(const ir::Graph& graph) {
  DOVRA_TRY(check_node_domains_imported(graph, graph.opset_imports));
  DOVRA_TRY(check_einsum_nodes(graph, graph.opset_imports));
  DOVRA_TRY(check_control_flow_subgraphs(graph));
  DOVRA_TRY(check_tensor_refs_sourced(graph));
  DOVRA_TRY(check_initializers_unproduced(graph));
  return support::ok;
}

}  // namespace dovra::loader
