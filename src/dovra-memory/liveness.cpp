#include "dovra-memory/liveness.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "dovra-memory/view_roots.hpp"

namespace dovra::memory {
namespace {

using ir::NodeId;
using ir::ValueId;

// Every value a node produces gets the interval (step, step); weights and
// views have no storage of their own to plan, and values no node produces
// (graph inputs) are bound by the caller.
void record_births(const ir::Graph& graph, const ViewSources& views, ValueLiveness& live) {
  graph.values.for_each([&](const ir::Value& v) {
    if (graph.initializers.contains(v.id) || views.contains(v.id) || !v.producer) return;
    auto step = live.positions.find(*v.producer);
    const uint64_t start = step == live.positions.end() ? 0 : step->second;
    live.intervals.emplace(v.id, LiveInterval{start, start});
  });
}

// Raises the ends: every read of a value or of a view of it, every graph
// output, and every read through a node's subgraph bodies.
void record_deaths(const ir::Graph& graph, const ViewSources& views,
                   const SubgraphReads& subgraph_reads, ValueLiveness& live) {
  const ViewRoots roots(views);
  const std::unordered_set<ValueId> outputs(graph.outputs.begin(), graph.outputs.end());
  auto extend = [&](ValueId value, uint64_t step) {
    auto it = live.intervals.find(roots.root(value));
    if (it != live.intervals.end()) it->second.end = std::max(it->second.end, step);
  };
  graph.values.for_each([&](const ir::Value& v) {
    for (const ir::ConsumerPair& read : v.consumers)
      if (auto step = live.positions.find(read.node); step != live.positions.end())
        extend(v.id, step->second);
    if (outputs.contains(v.id)) extend(v.id, live.last_step);
  });
  for (const auto& [node, reads] : subgraph_reads) {
    auto step = live.positions.find(node);
    if (step == live.positions.end()) continue;
    for (ValueId value : reads) extend(value, step->second);
  }
}

}  // namespace

std::optional<ValueLiveness> compute_liveness(const ir::Graph& graph, const ViewSources& views,
                                              const SubgraphReads& subgraph_reads) {
  auto order = graph.topological_order();
  if (order.is_err()) return std::nullopt;
  ValueLiveness live;
  live.order = std::move(order).value();
  live.positions.reserve(live.order.size());
  for (size_t i = 0; i < live.order.size(); ++i) live.positions.emplace(live.order[i], i);
  live.last_step = live.order.empty() ? 0 : live.order.size() - 1;

  record_births(graph, views, live);
  record_deaths(graph, views, subgraph_reads, live);

  // Sorted as (start, id) pairs: the id is unique, so the order is total.
  std::vector<std::pair<uint64_t, ValueId>> births;
  births.reserve(live.intervals.size());
  for (const auto& [value, interval] : live.intervals) births.emplace_back(interval.start, value);
  std::sort(births.begin(), births.end());
  live.values.reserve(births.size());
  for (const auto& birth : births) live.values.push_back(birth.second);
  return live;
}

ValueId resolve_view_root(const ViewSources& views, ValueId value) {
  std::unordered_set<ValueId> visited;
  ValueId current = value;
  for (;;) {
    auto source = views.find(current);
    if (source == views.end()) return current;
    if (!visited.insert(current).second) return current;
    current = source->second;
  }
}

}  // namespace dovra::memory
