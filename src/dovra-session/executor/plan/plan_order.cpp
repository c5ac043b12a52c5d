#include "dovra-session/executor/plan/plan_order.hpp"

#include <functional>
#include <queue>
#include <unordered_map>

#include "dovra-session/executor/plan/plan_derivation.hpp"

namespace dovra::session {

SessionResult<std::vector<ir::NodeId>> plan_order(const ir::Graph& graph) {
  memory::SubgraphReads reads = subgraph_reads(graph);
  if (reads.empty()) return SessionResult<std::vector<ir::NodeId>>(DOVRA_TRY(graph.topological_order()));
  // Pending predecessor counts over listed inputs plus the body reads.
  std::unordered_map<ir::NodeId, uint32_t> pending;
  std::unordered_map<ir::NodeId, std::vector<ir::NodeId>> waiting;
  auto depend = [&](ir::NodeId node, ir::ValueId input) {
    const ir::Value* v = graph.try_value(input);
    if (v == nullptr || !v->producer || *v->producer == node) return;
    ++pending[node];
    waiting[*v->producer].push_back(node);
  };
  graph.nodes.for_each([&](const ir::Node& n) {
    pending.try_emplace(n.id, 0);
    for (const auto& in : n.inputs)
      if (in) depend(n.id, *in);
    if (auto it = reads.find(n.id); it != reads.end())
      for (ir::ValueId v : it->second) depend(n.id, v);
  });
  std::priority_queue<uint32_t, std::vector<uint32_t>, std::greater<>> ready;
  for (const auto& [id, count] : pending)
    if (count == 0) ready.push(id.value);
  std::vector<ir::NodeId> order;
  order.reserve(pending.size());
  while (!ready.empty()) {
    ir::NodeId id{ready.top()};
    ready.pop();
    order.push_back(id);
    if (auto it = waiting.find(id); it != waiting.end())
      for (ir::NodeId next : it->second)
        if (--pending[next] == 0) ready.push(next.value);
  }
  // A cycle through body reads alone is reported like any other cycle.
  if (order.size() != pending.size()) {
    DOVRA_TRY(graph.topological_order());
    return support::err(SessionError::internal("a control-flow body reads a value its own node's result depends on"));
  }
  return order;
}

}  // namespace dovra::session
