// Measures, after a run's steps, how much activation memory the executor's
// graph would need if values whose lifetimes do not overlap shared buffers.
//
// The measurement walks the whole graph, so a run asks for it only when the
// activation-plan switch is on, and only for an outermost eager run that
// does not replay a memoized plan; child, capture and replay runs pass
// false. It is taken once the steps have executed and before the outputs
// are collected, so the run's dims hold every shape resolved on the way.
#pragma once

#include "dovra-memory/liveness.hpp"
#include "dovra-session/executor/state/executor.hpp"

namespace dovra::session {

// Each view the run registered, mapped to the value whose buffer it aliases.
memory::ViewSources executor_view_sources(const ValueTables& values);

// With `enabled`, plans the graph at `run_dims` (falling back to the buffer
// shapes the executor holds, with its declared element types), replaces the
// run tables' summary and reports it to the "session.activation_memory_plan"
// phase record when a trace sink is installed. Never fails the run.
void run_activation_memory_plan(const ExecutorPlan& plan, const ValueTables& values, RunTables& run, bool enabled,
                                const ResolvedShapes& run_dims);

}  // namespace dovra::session
