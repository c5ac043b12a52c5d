#include "dovra-session/executor/run/dispatch.hpp"

#include <fmt/format.h>

#include "dovra-session/executor/plan/node_kinds.hpp"
#include "dovra-session/executor/run/control_flow.hpp"
#include "dovra-session/executor/run/kernel_step.hpp"
#include "dovra-session/executor/run/phase_annotations.hpp"
#include "dovra-session/executor/run/sequence_ops.hpp"

namespace dovra::session {

SessionResult<void> dispatch_step(Executor& ex, size_t step_index, ResolvedShapes& resolved,
                                  const RunBindings& bindings) {
  DOVRA_ASSERT(step_index < ex.plan.steps.size(), "plan step index past the plan");
  const ir::Node& node = ex.plan.graph.node(ex.plan.steps[step_index].node);
  // Submitted when it goes out of scope, on the error paths too.
  std::optional<tracer::PhaseRecord> record = open_step_record(node);
  if (is_control_flow_op(node.op_type, node.domain)) {
    if (node.op_type == "If") return execute_if(ex, step_index, resolved, bindings);
    if (node.op_type == "Loop") return execute_loop(ex, step_index, resolved, bindings);
    return execute_scan(ex, step_index, resolved, bindings);
  }
  if (is_sequence_op(node.op_type, node.domain)) return run_sequence_op(ex, step_index, resolved, bindings);
  return execute_kernel_step(ex, step_index, resolved, bindings);
}

}  // namespace dovra::session
