// Whole-graph consistency check: reports every violation, never fails itself.
#include <unordered_map>

#include "dovra-ir/graph.hpp"

namespace dovra::ir {
namespace {

void check_nodes(const Graph& g, std::vector<GraphError>& errors) {
  std::unordered_map<ValueId, NodeId> produced;
  g.nodes.for_each([&](const Node& n) {
    for (size_t i = 0; i < n.inputs.size(); ++i) {
      if (!n.inputs[i]) continue;
      ValueId v = *n.inputs[i];
      const Value* value = g.try_value(v);
      if (!value)
        errors.push_back(GraphError::dangling_value(v));
      else if (!value->consumers.contains({n.id, static_cast<uint32_t>(i)}))
        errors.push_back(GraphError::consumer_link_mismatch(v));
    }
    for (ValueId v : n.outputs) {
      if (!g.try_value(v)) {
        errors.push_back(GraphError::dangling_value(v));
        continue;
      }
      if (!produced.emplace(v, n.id).second) errors.push_back(GraphError::duplicate_output(v));
    }
  });
}

void check_values(const Graph& g, std::vector<GraphError>& errors) {
  g.values.for_each([&](const Value& v) {
    if (v.producer) {
      const Node* p = g.try_node(*v.producer);
      if (!p)
        errors.push_back(GraphError::dangling_node(*v.producer));
      else if (std::find(p->outputs.begin(), p->outputs.end(), v.id) == p->outputs.end())
        errors.push_back(GraphError::producer_link_mismatch(v.id));
    }
    for (const ConsumerPair& c : v.consumers) {
      const Node* n = g.try_node(c.node);
      if (!n)
        errors.push_back(GraphError::dangling_node(c.node));
      else if (c.slot >= n->inputs.size() || n->inputs[c.slot] != v.id)
        errors.push_back(GraphError::consumer_link_mismatch(v.id));
    }
  });
}

void check_boundary(const Graph& g, std::vector<GraphError>& errors) {
  for (ValueId id : g.inputs) {
    const Value* v = g.try_value(id);
    if (!v)
      errors.push_back(GraphError::dangling_value(id));
    else if (v->producer)
      errors.push_back(GraphError::input_has_producer(id));
  }
  for (ValueId id : g.outputs) {
    const Value* v = g.try_value(id);
    if (!v)
      errors.push_back(GraphError::dangling_value(id));
    else if (!v->is_graph_input && !g.initializers.contains(id) && !v->producer)
      errors.push_back(GraphError::missing_producer(id));
  }
}

}  // namespace

std::vector<GraphError> Graph::validate() const {
  std::vector<GraphError> errors;
  check_nodes(*this, errors);
  check_values(*this, errors);
  check_boundary(*this, errors);
  if (auto order = topological_order(); !order) errors.push_back(order.error());
  // The import and subgraph maps are ordered, so reports are reproducible.
  for (const auto& [domain, version] : opset_imports)
    if (version == 0) errors.push_back(GraphError::invalid_opset_import(domain, 0));
  for (const auto& [key, sub] : subgraphs) {
    std::vector<GraphError> inner = sub.validate();
    errors.insert(errors.end(), inner.begin(), inner.end());
  }
  return errors;
}

}  // namespace dovra::ir
