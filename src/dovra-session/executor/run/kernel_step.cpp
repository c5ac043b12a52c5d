#include "dovra-session/executor/run/kernel_step.hpp"

#include <fmt/format.h>

#include "dovra-session/executor/plan/kernel_compile_plan.hpp"
#include "dovra-session/executor/run/kernel_io.hpp"
#include "dovra-session/executor/run/run_profile.hpp"
#include "dovra-session/executor/run/runtime_shapes.hpp"
#include "dovra-session/executor/state/provider_artifacts.hpp"
#include "dovra-session/view_geometry.hpp"
#include "dovra-support/text.hpp"

namespace dovra::session {

namespace {

using Shapes = std::vector<std::vector<uint64_t>>;

bool small_vector(const std::vector<uint64_t>& shape, uint64_t limit) {
  return shape.empty() || (shape.size() == 1 && shape[0] <= limit);
}

// Known integer values of small host inputs, for shape rules that read them;
// a Compress condition may be long, since its count decides the output.
std::vector<std::optional<std::vector<int64_t>>> collect_host_int_values(const Executor& ex, const ir::Node& node,
                                                                         const PlanStep& step, const Shapes& shapes) {
  std::vector<std::optional<std::vector<int64_t>>> out(step.inputs.size());
  const bool compress = node.domain.empty() && node.op_type == "Compress";
  for (size_t i = 0; i < step.inputs.size(); ++i) {
    ir::DataType t = step.input_types[i];
    if (!step.inputs[i]) continue;
    if (compress && i == 1) {
      if (t != ir::DataType::Bool || shapes[i].size() != 1 || shapes[i][0] > (uint64_t{1} << 20)) continue;
    } else if ((t != ir::DataType::Int32 && t != ir::DataType::Int64 && t != ir::DataType::Bool) ||
               !small_vector(shapes[i], 1024)) {
      continue;
    }
    auto bytes = materialize_value(ex.buffers.values, *ex.identity.provider, ex.plan.graph, *step.inputs[i], shapes[i], t);
    if (bytes) out[i] = host_int_values(*bytes, t);
  }
  return out;
}

// Known float values: every box and score of a NonMaxSuppression (its
// selection decides the output), and the small scales input of a Resize.
std::vector<std::optional<std::vector<double>>> collect_host_float_values(const Executor& ex, const ir::Node& node,
                                                                          const PlanStep& step, const Shapes& shapes,
                                                                          uint64_t opset) {
  std::vector<std::optional<std::vector<double>>> out(step.inputs.size());
  if (!node.domain.empty()) return out;
  auto read = [&](size_t i) -> std::optional<std::vector<double>> {
    auto bytes = materialize_value(ex.buffers.values, *ex.identity.provider, ex.plan.graph, *step.inputs[i], shapes[i], step.input_types[i]);
    if (!bytes) return std::nullopt;
    return host_float_values(*bytes, step.input_types[i]);
  };
  if (node.op_type == "NonMaxSuppression") {
    for (size_t i : {size_t{0}, size_t{1}, size_t{3}, size_t{4}})
      if (i < step.inputs.size() && step.inputs[i] && step.input_types[i] == ir::DataType::Float32) out[i] = read(i);
  } else if (node.op_type == "Resize") {
    size_t i = opset <= 10 ? 1 : 2;
    ir::DataType t = i < step.inputs.size() ? step.input_types[i] : ir::DataType::Undefined;
    if (i < step.inputs.size() && step.inputs[i] && (t == ir::DataType::Float32 || t == ir::DataType::Float64) &&
        small_vector(shapes[i], 1024))
      out[i] = read(i);
  }
  return out;
}

// Records a settled element type wherever the plan and the tables hold the
// value's placeholder.
void settle_value_type(Executor& ex, ir::ValueId v, ir::DataType dtype) {
  ex.plan.declared_types.insert_or_assign(v, dtype);
  ex.plan.graph.value_mut(v).dtype = dtype;
  for (PlanStep& s : ex.plan.steps) {
    for (size_t i = 0; i < s.inputs.size(); ++i)
      if (s.inputs[i] == v) s.input_types[i] = dtype;
    for (size_t k = 0; k < s.outputs.size(); ++k)
      if (s.outputs[k] == v) s.output_types[k] = dtype;
  }
  ex.plan.unsettled_types.erase(v);
}

// Outputs whose type inference left open before the run get the type the
// node's handler infers over this run's concrete inputs; one it still
// cannot tell keeps the placeholder (the kernel then checks what it gets).
SessionResult<void> settle_output_types(Executor& ex, const PlanStep& step, const Shapes& in) {
  if (ex.plan.unsettled_types.empty() ||
      std::none_of(step.outputs.begin(), step.outputs.end(),
                   [&](ir::ValueId v) { return ex.plan.unsettled_types.contains(v); }))
    return support::ok;
  const ir::Node& node = ex.plan.graph.node(step.node);
  auto opset = ex.plan.graph.effective_opset(node);
  DOVRA_ASSERT(opset.has_value(), fmt::format("internal invariant violated: node #{} ({}::{}) has no opset import",
                                              step.node.value, display_domain(node.domain), node.op_type));
  auto ints = collect_host_int_values(ex, node, step, in);
  std::vector<ir::DataType> types = infer_runtime_output_types(node, in, step.input_types, ints, *opset);
  std::vector<ir::ValueId> outputs = step.outputs;  // settling rewrites the plan's steps
  for (size_t k = 0; k < outputs.size(); ++k) {
    if (!ex.plan.unsettled_types.contains(outputs[k])) continue;
    if (types[k] != ir::DataType::Undefined) settle_value_type(ex, outputs[k], types[k]);
  }
  return support::ok;
}

SessionResult<void> resolve_output_shapes(Executor& ex, const PlanStep& step, const Shapes& in,
                                          ResolvedShapes& resolved) {
  const ir::Node& node = ex.plan.graph.node(step.node);
  if (auto broadcast = runtime_broadcast_shape(node, in)) {
    if (!*broadcast)
      return support::err(SessionError{SessionError::RuntimeBroadcastIncompatible{
          node_label(step.node, node), std::string(display_domain(node.domain)), node.op_type, in}});
    if (step.outputs.size() != 1)
      return support::err(SessionError{SessionError::OutputShapeCountMismatch{node.op_type, step.outputs.size(), 1}});
    resolved.insert_or_assign(step.outputs[0], std::move(**broadcast));
    return support::ok;
  }
  if (std::all_of(step.outputs.begin(), step.outputs.end(), [&](ir::ValueId v) { return resolved.contains(v); }))
    return support::ok;
  auto opset = ex.plan.graph.effective_opset(node);
  DOVRA_ASSERT(opset.has_value(), fmt::format("internal invariant violated: node #{} ({}::{}) has no opset import",
                                              step.node.value, display_domain(node.domain), node.op_type));
  auto ints = collect_host_int_values(ex, node, step, in);
  auto floats = collect_host_float_values(ex, node, step, in, *opset);
  auto shapes = resolve_runtime_output_shapes(node, in, step.input_types, ints, floats, *opset);
  if (!shapes) {
    ir::ValueId first = step.outputs.front();
    for (ir::ValueId v : step.outputs)
      if (!resolved.contains(v)) { first = v; break; }
    return support::err(SessionError{SessionError::UnresolvedShape{value_label(ex.plan.graph, first), node.op_type}});
  }
  if (shapes->size() != step.outputs.size())
    return support::err(SessionError{SessionError::OutputShapeCountMismatch{node.op_type, step.outputs.size(), shapes->size()}});
  for (size_t k = 0; k < shapes->size(); ++k) resolved.insert_or_assign(step.outputs[k], std::move((*shapes)[k]));
  return support::ok;
}

SessionResult<ep::Kernel*> step_kernel(Executor& ex, size_t index, const Shapes& in) {
  const PlanStep& step = ex.plan.steps[index];
  KeyShapes key_shapes;
  for (const auto& s : in) key_shapes.emplace_back(s.begin(), s.end());
  // No kernel is made or run while the provider's artifacts are unsettled;
  // the answer is kept per readiness epoch, so a settled one costs nothing.
  DOVRA_TRY(check_provider_artifact_report(ex.identity.readiness, *ex.identity.provider, ex.identity.scope));
  if (step_kernel_is_current(ex, index, key_shapes)) {
    const KernelCacheKey& binding = *ex.plan.last_kernel_keys[index];
    ex.plan.kernel_cache.touch(binding);
    return ex.plan.kernel_cache.find(binding);
  }
  // One flag per input: the value, or the source of its view, is a weight.
  // (An array rather than a vector<bool>, which has no contiguous bools to
  // lend as a span.)
  auto constants = std::make_unique<bool[]>(step.inputs.size());
  for (size_t i = 0; i < step.inputs.size(); ++i) {
    if (!step.inputs[i]) continue;
    ir::ValueId root = *step.inputs[i];
    if (auto view = ex.buffers.values.views.find(root); view != ex.buffers.values.views.end()) root = view->second.source;
    constants[i] = ex.plan.graph.initializers.contains(root);
  }
  KernelLookup found = DOVRA_TRY(
      obtain_step_kernel(ex, index, key_shapes, std::span<const bool>(constants.get(), step.inputs.size())));
  // A new kernel opened a new epoch: the provider answers for it before it runs.
  DOVRA_TRY(check_provider_artifact_report(ex.identity.readiness, *ex.identity.provider, ex.identity.scope));
  return found.kernel;
}

}  // namespace

SessionResult<void> execute_kernel_step(Executor& ex, size_t step_index, ResolvedShapes& resolved,
                                        const RunBindings& bindings) {
  DOVRA_ASSERT(step_index < ex.plan.steps.size(), "plan step index past the plan");
  PhaseSpan node_span("exec_kernel.node");
  const PlanStep& step = ex.plan.steps[step_index];
  Shapes in;
  for (const auto& v : step.inputs) {
    if (!v) { in.emplace_back(); continue; }
    auto it = resolved.find(*v);
    DOVRA_ASSERT(it != resolved.end(), fmt::format("input value#{} has no resolved dims", v->value));
    in.push_back(it->second);
  }
  DOVRA_TRY(settle_output_types(ex, step, in));
  DOVRA_TRY(resolve_output_shapes(ex, step, in, resolved));
  Shapes out;
  for (ir::ValueId v : step.outputs) out.push_back(resolved.at(v));

  PhaseSpan inputs_span("exec_kernel.build_inputs");
  std::vector<InputRecord> records = DOVRA_TRY(build_input_records(ex, step, in, bindings));
  inputs_span.finish();
  PhaseSpan kernel_span("exec_kernel.get_kernel");
  ep::Kernel* kernel = DOVRA_TRY(step_kernel(ex, step_index, in));
  kernel_span.finish();
  std::vector<ep::TensorView> views;
  for (const InputRecord& r : records) views.push_back(r.view);

  // The caller reads a bound output from its own memory, so such a step
  // must write there rather than answer with a view.
  bool any_bound = std::any_of(step.outputs.begin(), step.outputs.end(),
                               [&](ir::ValueId v) { return bindings.output(v) != nullptr; });
  if (!any_bound) {
    auto specs = DOVRA_TRY(kernel->try_view_output(views, out, step.outputs.size()));
    if (specs) return bind_view_outputs(ex, step, *specs, resolved, bindings);
  }

  std::optional<ir::ValueId> donor;
  if (ex.switches.compute_in_place && step.outputs.size() == 1)
    donor = find_in_place_donor(ex, step, *kernel, out[0], bindings);
  if (donor) DOVRA_TRY(donate_input_buffer(ex, *donor, step.outputs[0], out[0]));
  else DOVRA_TRY(prepare_output_buffers(ex, step, out, bindings));
  // A donated buffer is still read through the donor's record: same bytes.
  DOVRA_TRY(materialize_strided_inputs(*kernel, ex.plan.graph.node(step.node), records));
  views.clear();
  for (const InputRecord& r : records) views.push_back(r.view);

  std::vector<TakenOutput> taken = DOVRA_TRY(take_output_buffers(ex, step, out, bindings));
  // Until the kernel succeeds the taken buffers belong to nobody: a failing
  // step hands them back to the provider instead of leaving them to the
  // drop path.
  struct GiveBack {
    Executor& ex;
    std::vector<TakenOutput>& taken;
    bool armed = true;
    ~GiveBack() {
      if (armed) give_back_outputs(ex, taken);
    }
  } guard{ex, taken};
  std::vector<ep::TensorViewMut> out_views;
  for (size_t k = 0; k < taken.size(); ++k) {
    TakenOutput& t = taken[k];
    out_views.push_back(ep::TensorViewMut::over(step.output_types[k], t.dims, t.strides, t.data, t.len));
  }
  PhaseSpan compute_span("exec_kernel.compute");
  DOVRA_TRY(run_kernel_compute(ex, step, *kernel, views, out_views));
  compute_span.finish();
  guard.armed = false;
  for (TakenOutput& t : taken)
    if (t.buffer) ex.buffers.values.buffers.insert_or_assign(t.value, std::move(*t.buffer));
  return support::ok;
}

}  // namespace dovra::session
