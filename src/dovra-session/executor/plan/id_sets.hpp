// Small id sets and maps derived from larger executor tables by one
// selection rule each. Routines add to a caller's set and never remove.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dovra-ir/graph.hpp"
#include "dovra-session/executor/state/executor.hpp"

namespace dovra::session {

using IdSet = std::unordered_set<uint32_t>;

// Every id whose group number is `group`.
void ids_with_group(const std::unordered_map<uint32_t, uint32_t>& groups, uint32_t group, IdSet& target);
// Keys of `current` that are new or changed since `previous`; with no
// previous map, every key.
void changed_binding_keys(const std::unordered_map<uint32_t, uint64_t>& current,
                          const std::unordered_map<uint32_t, uint64_t>& previous, IdSet& target);
// The entries of `dims` whose id is in `ids`.
std::unordered_map<uint32_t, std::vector<int64_t>> restrict_dims_map(
    const IdSet& ids, const std::unordered_map<uint32_t, std::vector<int64_t>>& dims);
// Every output of every listed plan step.
void step_output_ids(const IdSet& steps, const ExecutorPlan& plan, IdSet& target);
// Every output of every default-domain Shape node whose first input is `v`.
void shape_consumer_outputs(const ir::Graph& graph, ir::ValueId v, IdSet& target);

}  // namespace dovra::session
