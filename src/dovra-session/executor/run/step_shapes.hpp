// The shape stage of a kernel step: output element types that inference
// left open before the run, and the outputs' dims for this run, from the
// broadcast rule, the run's resolved shapes, or the node's shape rule over
// its inputs' dims and small host values. Also the collectors of those host
// values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dovra-session/executor/state/executor.hpp"
#include "dovra-session/executor/state/step_frame.hpp"

namespace dovra::session {

// One entry per input slot of a step: its dims this run (empty when absent).
using InDims = std::span<const std::vector<uint64_t>>;

// Known integer values of small host inputs, for shape rules that read them;
// a Compress condition may be long, since its count decides the output.
// `consulted` is set when some input qualified to be read.
std::vector<std::optional<std::vector<int64_t>>> collect_host_int_values(const Executor& ex, const ir::Node& node,
                                                                         const PlanStep& step, InDims shapes,
                                                                         bool* consulted = nullptr);
// Known float values: every box and score of a NonMaxSuppression (its
// selection decides the output), and the small scales input of a Resize.
std::vector<std::optional<std::vector<double>>> collect_host_float_values(const Executor& ex, const ir::Node& node,
                                                                          const PlanStep& step, InDims shapes,
                                                                          uint64_t opset, bool* consulted = nullptr);

// Records a settled element type wherever the plan and the tables hold the
// value's placeholder.
void settle_value_type(Executor& ex, ir::ValueId v, ir::DataType dtype);

// Outputs whose type inference left open before the run get the type the
// node's handler infers over this run's concrete inputs; one it still
// cannot tell keeps the placeholder (the kernel then checks what it gets).
// True when a type was settled: every step's frame is then forgotten.
SessionResult<bool> settle_output_types(Executor& ex, const PlanStep& step, InDims in);

// Records each output's dims for this run in `resolved`. The broadcast rule
// answers first (its dims override the run's table); otherwise outputs the
// table already holds keep their dims, and the rest come from the node's
// shape rule. Dims that the inputs' dims alone decided are kept in the frame
// and reused while `same_dims` holds.
SessionResult<void> resolve_output_shapes(Executor& ex, const PlanStep& step, StepFrame& frame, bool same_dims,
                                          ResolvedShapes& resolved);

}  // namespace dovra::session
