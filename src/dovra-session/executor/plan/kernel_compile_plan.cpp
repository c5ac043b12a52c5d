#include "dovra-session/executor/plan/kernel_compile_plan.hpp"

#include <memory>

#include <fmt/format.h>

#include "dovra-session/executor/plan/node_kinds.hpp"
#include "dovra-session/executor/plan/value_shapes.hpp"
#include "dovra-session/executor/state/provider_artifacts.hpp"
#include "dovra-tracer/phase_record.hpp"

namespace dovra::session {

namespace {


// The step's input dims from the run's table, or none when a present input
// has no entry (it is compiled later, when its step runs).
std::optional<KeyShapes> resolved_key_shapes(const PlanStep& step, const ResolvedShapes& resolved) {
  KeyShapes shapes;
  shapes.reserve(step.inputs.size());
  for (const auto& in : step.inputs) {
    if (!in) {
      shapes.emplace_back();
      continue;
    }
    auto it = resolved.find(*in);
    if (it == resolved.end()) return std::nullopt;
    shapes.emplace_back(it->second.begin(), it->second.end());
  }
  return shapes;
}

}  // namespace

bool step_kernel_is_current(const Executor& ex, size_t step_index, const KeyShapes& shapes) {
  const auto& last = ex.plan.last_kernel_keys[step_index];
  return last && last->input_shapes == shapes && ex.plan.kernel_cache.contains(*last);
}

SessionResult<KernelLookup> obtain_step_kernel(Executor& ex, size_t step_index, const KeyShapes& shapes,
                                               std::span<const bool> constants) {
  DOVRA_ASSERT(step_index < ex.plan.steps.size(), "plan step index past the plan");
  const PlanStep& step = ex.plan.steps[step_index];
  const ir::Node& node = ex.plan.graph.node(step.node);
  // Weights the kernel may prepare from: their bytes come from the weight
  // store, never from an executor buffer, so they can be read before any
  // buffer exists.
  std::vector<std::optional<ep::ConstantInput>> prepared(step.inputs.size());
  for (size_t i = 0; i < step.inputs.size(); ++i) {
    if (!step.inputs[i]) continue;
    auto entry = ex.plan.graph.initializers.find(*step.inputs[i]);
    if (entry == ex.plan.graph.initializers.end()) continue;
    auto bytes = ex.buffers.weights->initializer_bytes(entry->second);
    if (!bytes)
      return support::err(SessionError::internal(fmt::format(
          "initializer value {} could not be resolved for kernel preparation", step.inputs[i]->value)));
    if (i >= shapes.size())
      return support::err(
          SessionError::internal(fmt::format("kernel preparation has no shape for initializer input {}", i)));
    // The weight store keeps the bytes alive beyond the call.
    prepared[i] = ep::ConstantInput{bytes->span(), shapes[i], step.input_types[i]};
  }
  auto opset = ex.plan.graph.effective_opset(node);
  DOVRA_ASSERT(opset.has_value(), fmt::format("internal invariant violated: node #{} ({}::{}) has no opset import",
                                              step.node.value, display_domain(node.domain), node.op_type));
  // One answer for the kernel step and the compile plan alike, so a
  // kernel's flag never depends on who made it.
  const bool capture_safe = node_shapes_avoid_symbols(ex.plan.graph, node, ex.plan.disqualifying_symbols);
  KernelRequest request{step.node,        &node,        shapes,       step.input_types,
                        constants,        prepared,     *opset,       capture_safe,
                        ex.identity.artifacts,     &ex.identity.readiness, ex.identity.provider.get(), {}};
  KernelLookup found = DOVRA_TRY(ex.plan.kernel_cache.get_or_create(request));
  ex.plan.last_kernel_keys[step_index] = found.key;
  return found;
}

SessionResult<KernelPlanCounts> compile_kernel_plan(Executor& ex, const ResolvedShapes& resolved) {
  // Dropped without fields when a step fails: the record still says the
  // pass ran.
  std::optional<tracer::PhaseRecord> record = tracer::open_phase_record("session.kernel_compile_plan", "session");
  DOVRA_ASSERT(ex.plan.last_kernel_keys.size() == ex.plan.steps.size(), "one last kernel key per plan step");
  KernelPlanCounts counts;
  counts.plan_len = ex.plan.steps.size();
  counts.cache_entries_before = ex.plan.kernel_cache.size();
  DOVRA_TRY(check_provider_artifact_report(ex.identity.readiness, *ex.identity.provider, ex.identity.scope));
  const uint64_t epoch_before = ex.identity.readiness.epoch;
  for (size_t i = 0; i < ex.plan.steps.size(); ++i) {
    const PlanStep& step = ex.plan.steps[i];
    const ir::Node& node = ex.plan.graph.node(step.node);
    if (is_control_flow_op(node.op_type, node.domain)) {
      ++counts.skipped_control_flow;
      continue;
    }
    if (is_sequence_op(node.op_type, node.domain)) {
      ++counts.skipped_sequence;
      continue;
    }
    std::optional<KeyShapes> shapes = resolved_key_shapes(step, resolved);
    if (!shapes) {
      ++counts.skipped_unresolved;
      continue;
    }
    if (step_kernel_is_current(ex, i, *shapes)) continue;
    ++counts.compiled_nodes;
    auto constants = std::make_unique<bool[]>(step.inputs.size());
    for (size_t k = 0; k < step.inputs.size(); ++k)
      constants[k] = step.inputs[k] && ex.plan.graph.initializers.contains(*step.inputs[k]);
    DOVRA_TRY(obtain_step_kernel(ex, i, *shapes, std::span<const bool>(constants.get(), step.inputs.size())));
  }
  // Kernels made here opened new epochs; the provider answers for them now,
  // so the run that follows finds a settled outcome instead of a pending one.
  if (ex.identity.readiness.epoch != epoch_before)
    DOVRA_TRY(check_provider_artifact_report(ex.identity.readiness, *ex.identity.provider, ex.identity.scope));
  counts.cache_entries_after = ex.plan.kernel_cache.size();
  if (record)
    record->set_fields(tracer::PhaseFields()
                           .with_u64("plan_len", counts.plan_len)
                           .with_u64("compiled_nodes", counts.compiled_nodes)
                           .with_u64("skipped_control_flow", counts.skipped_control_flow)
                           .with_u64("skipped_sequence", counts.skipped_sequence)
                           .with_u64("skipped_unresolved", counts.skipped_unresolved)
                           .with_u64("cache_entries_before", counts.cache_entries_before)
                           .with_u64("cache_entries_after", counts.cache_entries_after));
  return counts;
}

SessionResult<void> prepare_static_kernels(Executor& ex) {
  if (ex.plan.has_symbols) return support::ok;
  ResolvedShapes resolved = DOVRA_TRY(resolve_value_shapes(ex, {}));
  DOVRA_TRY(compile_kernel_plan(ex, resolved));
  return support::ok;
}

}  // namespace dovra::session
