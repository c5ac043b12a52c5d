// Turning the executor's declared shapes into a run's concrete dims, and
// sizing the planned buffers for them.
#pragma once

#include <span>
#include <unordered_set>

#include "dovra-session/executor/state/executor.hpp"

namespace dovra::session {

// Every declared shape except sequence values; the first value left with an
// unbound symbol fails the call, named with the op that produces it.
SessionResult<ResolvedShapes> resolve_value_shapes(const ExecutorPlan& plan, const SymbolBindings& bindings);
// Every value whose shape resolves; never fails.
ResolvedShapes resolve_value_shapes_lenient(const ExecutorPlan& plan, const SymbolBindings& bindings);
// The same map, rebuilt from `previous` (the last run's) so that values
// resolved both times keep their allocations.
ResolvedShapes resolve_value_shapes_reusing(const ExecutorPlan& plan, const SymbolBindings& bindings,
                                            ResolvedShapes previous);
// Re-resolves one value into `shapes`: its entry is updated in place, added,
// or dropped when a symbol of `declared` is unbound.
void re_resolve_value(ResolvedShapes& shapes, ir::ValueId value, std::span<const ir::Dim> declared,
                      const SymbolBindings& bindings);

// Ensures a buffer for every planned value with resolved dims, leaving
// initializers, sequence values and, for a run, the graph inputs (the run
// binds them) alone. Also leaves alone every value `unchanged` holds dims
// for: the decode memo vouches that their dims, and so their buffers, are
// those of the last run.
SessionResult<void> size_planned_buffers(const ExecutorPlan& plan, ExecutorBuffers& buffers,
                                         const ep::ExecutionProvider& provider, const ResolvedShapes& resolved,
                                         bool skip_graph_inputs, const ResolvedShapes* unchanged = nullptr);

}  // namespace dovra::session
