// ScatterND and ScatterElements share the reading of `reduction`, one
// combination rule and the axis check.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "dovra-ep-api/kernel.hpp"
#include "dovra-ir/records.hpp"

namespace dovra::ep_cpu {

enum class ScatterReduction : uint8_t { None, Add, Mul, Max, Min };

// The node's "reduction" text; a missing or non-text attribute is None.
ep::EpResult<ScatterReduction> parse_reduction(std::string_view op, const ir::Node& node);

// An axis in [-rank, rank) as a position; "{op}: axis out of range" else.
ep::EpResult<uint64_t> normalize_axis(std::string_view op, int64_t axis, uint64_t rank);

}  // namespace dovra::ep_cpu
