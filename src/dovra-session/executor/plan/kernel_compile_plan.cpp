#include "dovra-session/executor/plan/kernel_compile_plan.hpp"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "dovra-session/executor/plan/node_kinds.hpp"
#include "dovra-session/executor/plan/value_shapes.hpp"
#include "dovra-session/executor/state/provider_artifacts.hpp"
#include "dovra-tracer/phase_record.hpp"

namespace dovra::session {

namespace {

// Whether every present input of the step has dims in the run's table (a
// step with one that has none is compiled later, when it runs), and whether
// the step's last key was made for exactly those dims.
struct KeyCheck {
  bool resolvable = true;
  bool matches = false;
};

KeyCheck check_key(const PlanStep& step, const StepFrame& frame, const ResolvedShapes& resolved) {
  const std::optional<KernelCacheKey>& key = frame.kernel_key;
  KeyCheck check;
  check.matches = key && key->input_shapes.size() == step.inputs.size();
  for (size_t i = 0; i < step.inputs.size(); ++i) {
    if (!step.inputs[i]) {
      check.matches = check.matches && key->input_shapes[i].empty();
      continue;
    }
    const std::vector<uint64_t>* dims = resolved.get(*step.inputs[i]);
    if (dims == nullptr) return KeyCheck{false, false};
    if (check.matches) {
      const std::vector<int64_t>& held = key->input_shapes[i];
      check.matches = std::equal(held.begin(), held.end(), dims->begin(), dims->end(),
                                 [](int64_t a, uint64_t b) { return static_cast<uint64_t>(a) == b; });
    }
  }
  return check;
}

// The key is still cached: the entry the step kept says so without hashing
// while the cache has evicted nothing since.
bool key_cached(const KernelCache& cache, const StepFrame& frame) {
  if (frame.entry != nullptr && frame.entry_evictions == cache.evictions()) return true;
  return cache.contains(*frame.kernel_key);
}

KeyShapes key_shapes_of(const PlanStep& step, const ResolvedShapes& resolved) {
  KeyShapes shapes(step.inputs.size());
  for (size_t i = 0; i < step.inputs.size(); ++i)
    if (step.inputs[i]) {
      const std::vector<uint64_t>& dims = resolved.at(*step.inputs[i]);
      shapes[i].assign(dims.begin(), dims.end());
    }
  return shapes;
}

void set_record_fields(std::optional<tracer::PhaseRecord>& record, const KernelPlanCounts& counts) {
  if (!record) return;
  record->set_fields(tracer::PhaseFields()
                         .with_u64("plan_len", counts.plan_len)
                         .with_u64("compiled_nodes", counts.compiled_nodes)
                         .with_u64("skipped_control_flow", counts.skipped_control_flow)
                         .with_u64("skipped_sequence", counts.skipped_sequence)
                         .with_u64("skipped_unresolved", counts.skipped_unresolved)
                         .with_u64("cache_entries_before", counts.cache_entries_before)
                         .with_u64("cache_entries_after", counts.cache_entries_after));
}

}  // namespace

bool step_kernel_is_current(const Executor& ex, size_t step_index, const KeyShapes& shapes) {
  const StepFrame& frame = ex.plan.frames[step_index];
  return frame.kernel_key && frame.kernel_key->input_shapes == shapes && key_cached(ex.plan.kernel_cache, frame);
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
  StepFrame& frame = ex.plan.frames[step_index];
  frame.kernel_key = found.key;
  // The step takes the entry when it runs with these dims.
  frame.entry = nullptr;
  ++ex.plan.kernel_revision;
  return found;
}

SessionResult<KernelPlanCounts> compile_kernel_plan(Executor& ex, const ResolvedShapes& resolved) {
  // Dropped without fields when a step fails: the record still says the
  // pass ran.
  std::optional<tracer::PhaseRecord> record = tracer::open_phase_record("session.kernel_compile_plan", "session");
  DOVRA_ASSERT(ex.plan.frames.size() == ex.plan.steps.size(), "one frame per plan step");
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
    KeyCheck check = check_key(step, ex.plan.frames[i], resolved);
    if (!check.resolvable) {
      ++counts.skipped_unresolved;
      continue;
    }
    if (check.matches && key_cached(ex.plan.kernel_cache, ex.plan.frames[i])) continue;
    ++counts.compiled_nodes;
    auto constants = std::make_unique<bool[]>(step.inputs.size());
    for (size_t k = 0; k < step.inputs.size(); ++k)
      constants[k] = step.inputs[k] && ex.plan.graph.initializers.contains(*step.inputs[k]);
    DOVRA_TRY(obtain_step_kernel(ex, i, key_shapes_of(step, resolved),
                                 std::span<const bool>(constants.get(), step.inputs.size())));
  }
  // Kernels made here opened new epochs; the provider answers for them now,
  // so the run that follows finds a settled outcome instead of a pending one.
  if (ex.identity.readiness.epoch != epoch_before)
    DOVRA_TRY(check_provider_artifact_report(ex.identity.readiness, *ex.identity.provider, ex.identity.scope));
  counts.cache_entries_after = ex.plan.kernel_cache.size();
  set_record_fields(record, counts);
  return counts;
}

SessionResult<KernelPlanCounts> compile_kernel_plan_for_run(Executor& ex, const ResolvedShapes& resolved) {
  const std::optional<SettledCompilePlan>& settled = ex.plan.settled_compile;
  if (ex.plan.has_symbols || !settled || settled->kernel_revision != ex.plan.kernel_revision ||
      settled->cache_evictions != ex.plan.kernel_cache.evictions()) {
    KernelPlanCounts counts = DOVRA_TRY(compile_kernel_plan(ex, resolved));
    if (ex.plan.has_symbols || counts.compiled_nodes != 0) ex.plan.settled_compile.reset();
    else ex.plan.settled_compile = SettledCompilePlan{counts, ex.plan.kernel_revision, ex.plan.kernel_cache.evictions()};
    return counts;
  }
  std::optional<tracer::PhaseRecord> record = tracer::open_phase_record("session.kernel_compile_plan", "session");
  KernelPlanCounts counts = settled->counts;
  counts.cache_entries_before = counts.cache_entries_after = ex.plan.kernel_cache.size();
  DOVRA_TRY(check_provider_artifact_report(ex.identity.readiness, *ex.identity.provider, ex.identity.scope));
  set_record_fields(record, counts);
  return counts;
}

SessionResult<void> prepare_static_kernels(Executor& ex) {
  if (ex.plan.has_symbols) return support::ok;
  ResolvedShapes resolved = DOVRA_TRY(resolve_value_shapes(ex.plan, {}));
  DOVRA_TRY(compile_kernel_plan(ex, resolved));
  return support::ok;
}

}  // namespace dovra::session
