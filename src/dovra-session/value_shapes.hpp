// Turning the executor's declared shapes into a run's concrete dims, and
// sizing the planned buffers for them.
#pragma once

#include <unordered_set>

#include "dovra-session/executor.hpp"

namespace dovra::session {

// Every declared shape except sequence values; the first value left with an
// unbound symbol fails the call, named with the op that produces it.
SessionResult<ResolvedShapes> resolve_value_shapes(const Executor& ex, const SymbolBindings& bindings);
// Every value whose shape resolves; never fails.
ResolvedShapes resolve_value_shapes_lenient(const Executor& ex, const SymbolBindings& bindings);

// Ensures a buffer for every planned value with resolved dims, leaving
// initializers, sequence values and `exclude` alone.
SessionResult<void> size_planned_buffers(Executor& ex, const ResolvedShapes& resolved,
                                         const std::unordered_set<ir::ValueId>& exclude);
SessionResult<void> size_all_planned_buffers(Executor& ex, const ResolvedShapes& resolved);

}  // namespace dovra::session
