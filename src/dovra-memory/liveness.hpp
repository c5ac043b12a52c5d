// When each activation value of a graph exists: the step of the topological
// order that produces it and the last step that needs its storage.
//
// The activation planner turns these intervals into shared slots, so an
// interval must never end before the storage's last read: reads through a
// view count for the view's root, a graph output lives to the last step, and
// so do reads that a node makes through its If/Loop/Scan bodies.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "dovra-ir/graph.hpp"
#include "dovra-ir/ids.hpp"

namespace dovra::memory {

// Each view value mapped to the value whose storage it aliases (its source);
// a source may itself be a view.
using ViewSources = std::unordered_map<ir::ValueId, ir::ValueId>;

// Values a node reads through its subgraph bodies without listing them among
// its inputs, keyed by that node. The executor derives them for its own
// release schedule; those reads count as reads at the owning node's step.
using SubgraphReads = std::unordered_map<ir::NodeId, std::vector<ir::ValueId>>;

// Steps of the topological order, counted from 0; start <= end.
struct LiveInterval {
  uint64_t start = 0;  // the producing step
  uint64_t end = 0;    // the last step that reads the storage
  friend bool operator==(const LiveInterval&, const LiveInterval&) = default;
};

struct ValueLiveness {
  std::vector<ir::NodeId> order;                          // step i runs order[i]
  std::vector<ir::ValueId> values;                        // tracked, by (start, id)
  std::unordered_map<ir::NodeId, uint64_t> positions;     // node -> step
  std::unordered_map<ir::ValueId, LiveInterval> intervals;
  uint64_t last_step = 0;                                 // 0 for an empty order
};

// Intervals of the values that a node of the graph produces, leaving out
// initializers and views. Empty when the graph has a cycle.
std::optional<ValueLiveness> compute_liveness(const ir::Graph& graph, const ViewSources& views,
                                              const SubgraphReads& subgraph_reads);

// The value that owns `value`'s storage: follows the view sources until a
// value that is not a view. On a cycle of views the first value met twice is
// the answer.
ir::ValueId resolve_view_root(const ViewSources& views, ir::ValueId value);

}  // namespace dovra::memory
