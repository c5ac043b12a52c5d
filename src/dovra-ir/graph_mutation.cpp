// Rewiring, removal and pruning. Each operation checks its preconditions
// before it changes anything, so a refused call leaves the graph as it was.
#include "dovra-ir/graph.hpp"

namespace dovra::ir {

void Graph::link_node(NodeId id) {
  const Node& n = node(id);
  for (size_t i = 0; i < n.inputs.size(); ++i)
    if (n.inputs[i])
      if (Value* v = values.get(*n.inputs[i])) v->consumers.insert({id, static_cast<uint32_t>(i)});
  for (ValueId out : n.outputs)
    if (Value* v = values.get(out)) v->producer = id;
}

void Graph::unlink_node(NodeId id) {
  size_t slots = node(id).inputs.size();
  for (size_t i = 0; i < slots; ++i) replace_input(id, i, std::nullopt);
  for (ValueId out : node(id).outputs) {
    Value* v = values.get(out);
    if (v && v->producer == id) v->producer.reset();
  }
}

std::optional<ValueId> Graph::replace_input(NodeId node_id, size_t slot,
                                            std::optional<ValueId> new_value) {
  Node* n = nodes.get(node_id);
  DOVRA_ASSERT(n, "replace_input: node id not live");
  DOVRA_ASSERT(slot < n->inputs.size(), "replace_input: input index out of bounds");
  DOVRA_ASSERT(!new_value || values.contains(*new_value), "replace_input: value id not live");
  std::optional<ValueId> previous = n->inputs[slot];
  if (previous == new_value) return previous;
  ConsumerPair pair{node_id, static_cast<uint32_t>(slot)};
  if (previous) {
    Value* old = values.get(*previous);
    DOVRA_ASSERT(old, "value id not live in graph");
    old->consumers.erase(pair);
  }
  n->inputs[slot] = new_value;
  if (new_value) values.get(*new_value)->consumers.insert(pair);
  return previous;
}

NodeId Graph::replace_node(NodeId id, Node node) {
  DOVRA_ASSERT(nodes.contains(id), "replace_node: old id not live");
  unlink_node(id);
  nodes.replace(id, std::move(node));
  link_node(id);
  return id;
}

void Graph::replace_all_uses(ValueId old_value, ValueId new_value) {
  if (old_value == new_value || !values.contains(old_value)) return;
  DOVRA_ASSERT(values.contains(new_value), "replace_input: value id not live");
  // Copy the pairs first: rewiring edits the set being walked.
  std::vector<ConsumerPair> pairs = value(old_value).consumers.sorted();
  for (const ConsumerPair& p : pairs)
    if (nodes.contains(p.node)) replace_input(p.node, p.slot, new_value);
  if (value(old_value).is_graph_output) {
    std::vector<ValueId> list = outputs;
    for (ValueId& id : list)
      if (id == old_value) id = new_value;
    set_outputs(std::move(list));
  }
}

void Graph::remove_node(NodeId id) {
  if (!nodes.contains(id)) return;
  unlink_node(id);
  std::optional<Node> removed = nodes.remove(id);
  for (ValueId out : removed->outputs) prune_value(out);
}

void Graph::remove_nodes(const std::vector<NodeId>& ids) {
  for (NodeId id : ids) remove_node(id);
}

void Graph::prune_value(ValueId id) {
  const Value* v = values.get(id);
  if (!v || v->producer || !v->consumers.empty() || v->is_graph_input || v->is_graph_output ||
      initializers.contains(id))
    return;
  values.remove(id);
  unknown_value_types.erase(id);
  unknown_value_shapes.erase(id);
}

void Graph::normalize_default_domain() {
  nodes.for_each_mut([](Node& n) {
    if (n.domain == "ai.onnx") n.domain.clear();
  });
  if (auto it = opset_imports.find("ai.onnx"); it != opset_imports.end()) {
    uint64_t version = it->second;
    opset_imports.erase(it);
    auto [slot, inserted] = opset_imports.try_emplace("", version);
    if (!inserted) slot->second = std::max(slot->second, version);
  }
  for (auto& [key, sub] : subgraphs) sub.normalize_default_domain();
}

}  // namespace dovra::ir
