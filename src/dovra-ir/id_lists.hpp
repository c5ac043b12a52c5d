// Plain id lists derived from the arenas, shared by the topological order and
// the dense graph view, so both number nodes and values the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dovra-ir/graph.hpp"

namespace dovra::ir {

// Vacant node slots carry this in-degree, so they never count as ready.
inline constexpr uint64_t kVacantIndegree = UINT64_MAX;

// The node ids whose in-degree is 0, ascending.
std::vector<NodeId> zero_indegree_nodes(std::span<const uint64_t> indegrees);
// The ids of the live value slots, ascending: the dense value order.
std::vector<ValueId> live_value_ids(const Arena<Value, ValueId>& values);
// For each value, the dense index of its producer; absent for a value without
// a producer or a producer without a dense index. Every id must be live.
std::vector<std::optional<uint32_t>> producer_dense_indices(
    std::span<const ValueId> ids, const Graph& graph,
    std::span<const std::optional<uint32_t>> node_dense_index);

// For each value, whether `set` holds it; any container with `contains(ValueId)`.
template <class Set>
std::vector<bool> value_set_flags(std::span<const ValueId> ids, const Set& set) {
  std::vector<bool> flags(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) flags[i] = set.contains(ids[i]);
  return flags;
}

}  // namespace dovra::ir
