// Consumers, successors, opsets and the topological order.
#include <algorithm>
#include <functional>
#include <queue>

#include "dovra-ir/graph.hpp"
#include "dovra-ir/id_lists.hpp"

namespace dovra::ir {

std::vector<NodeId> Graph::consumers(ValueId id) const {
  return sorted_consumer_nodes(value(id).consumers);
}

std::vector<ConsumerPair> Graph::consumer_slots(ValueId id) const {
  return sorted_ids_from_set(value(id).consumers);
}

bool Graph::value_has_consumers(ValueId id) const { return !value(id).consumers.empty(); }

std::vector<NodeId> Graph::successor_nodes(NodeId id) const {
  std::vector<NodeId> out;
  for (ValueId v : node(id).outputs)
    if (const Value* value = values.get(v))
      for (const ConsumerPair& p : value->consumers) out.push_back(p.node);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::optional<uint64_t> Graph::effective_opset(const Node& n) const {
  if (n.version && *n.version >= 1 && *n.version <= 1000) return static_cast<uint64_t>(*n.version);
  if (auto it = opset_imports.find(n.domain); it != opset_imports.end()) return it->second;
  return std::nullopt;
}

Result<std::vector<NodeId>, GraphError> Graph::topological_order() const {
  const size_t slot_count = nodes.slot_count();
  std::vector<uint64_t> indegree(slot_count, kVacantIndegree);
  std::vector<std::vector<NodeId>> successors(slot_count);
  nodes.for_each([&](const Node& n) { indegree[n.id.value] = 0; });
  nodes.for_each([&](const Node& n) {
    for (const auto& input : n.inputs) {
      if (!input) continue;
      const Value* v = values.get(*input);
      if (!v || !v->producer || !nodes.contains(*v->producer)) continue;
      // Every slot counts, so repeated edges from one producer add up.
      successors[v->producer->value].push_back(n.id);
      ++indegree[n.id.value];
    }
  });
  std::vector<NodeId> seeds = zero_indegree_nodes(indegree);
  std::priority_queue<NodeId, std::vector<NodeId>, std::greater<>> ready(std::greater<>{},
                                                                         std::move(seeds));
  std::vector<NodeId> order;
  order.reserve(nodes.len());
  while (!ready.empty()) {
    NodeId next = ready.top();
    ready.pop();
    order.push_back(next);
    for (NodeId succ : successors[next.value])
      if (--indegree[succ.value] == 0) ready.push(succ);
  }
  if (order.size() != nodes.len()) return support::err(GraphError::cycle_detected());
  return order;
}

}  // namespace dovra::ir
