// Indexes over a graph's values: by name, and a run's dims narrowed to a
// set of values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dovra-ir/graph.hpp"
#include "dovra-ir/ids.hpp"

namespace dovra::memory {

using ValueSlots = std::span<const std::optional<ir::Value>>;
using DimsMap = std::unordered_map<ir::ValueId, std::vector<uint64_t>>;

// Every live, named value of `slots` (arena slots whose first id is
// `first_id`); when names repeat, the higher id wins.
std::unordered_map<std::string, ir::ValueId> index_named_values(ValueSlots slots,
                                                                uint32_t first_id = 0);
// The same with names borrowed from the graph: valid while it is unchanged.
std::unordered_map<std::string_view, ir::ValueId> index_named_values_borrowed(
    ValueSlots slots, uint32_t first_id = 0);

// The entries of `dims` for the values of `values` that have one.
DimsMap restrict_dims_to_values(const std::unordered_set<ir::ValueId>& values, const DimsMap& dims);

}  // namespace dovra::memory
