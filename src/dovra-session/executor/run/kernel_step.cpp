#include "dovra-session/executor/run/kernel_step.hpp"

#include <fmt/format.h>

#include "dovra-session/executor/plan/kernel_compile_plan.hpp"
#include "dovra-session/executor/run/kernel_io.hpp"
#include "dovra-session/executor/run/run_profile.hpp"
#include "dovra-session/executor/run/step_shapes.hpp"
#include "dovra-session/executor/state/provider_artifacts.hpp"
#include "dovra-session/view_geometry.hpp"
#include "dovra-support/text.hpp"

namespace dovra::session {

namespace {

// The step's kernel for the frame's input dims. A step that ran with these
// dims before keeps its cache entry, unless the cache evicted since; a
// cache entry is otherwise found (or made) under a key built from the dims.
SessionResult<ep::Kernel*> step_kernel(Executor& ex, size_t index, StepFrame& frame, bool same_dims) {
  const PlanStep& step = ex.plan.steps[index];
  KernelCache& cache = ex.plan.kernel_cache;
  // No kernel is made or run while the provider's artifacts are unsettled;
  // the answer is kept per readiness epoch, so a settled one costs nothing.
  DOVRA_TRY(check_provider_artifact_report(ex.identity.readiness, *ex.identity.provider, ex.identity.scope));
  if (same_dims && frame.entry != nullptr && frame.entry_evictions == cache.evictions()) {
    cache.touch(*frame.entry);
    return frame.entry->kernel.get();
  }
  frame.entry = nullptr;
  KeyShapes key_shapes(frame.in_dims.size());
  for (size_t i = 0; i < frame.in_dims.size(); ++i)
    key_shapes[i].assign(frame.in_dims[i].begin(), frame.in_dims[i].end());
  auto keep = [&](KernelEntry* entry) {
    cache.touch(*entry);
    frame.entry = entry;
    frame.entry_evictions = cache.evictions();
    return entry->kernel.get();
  };
  if (step_kernel_is_current(ex, index, key_shapes)) return keep(cache.find_entry(*frame.kernel_key));
  // One flag per input: the value, or the source of its view, is a weight.
  // (An array rather than a vector<bool>, which has no contiguous bools to
  // lend as a span.)
  auto constants = std::make_unique<bool[]>(step.inputs.size());
  for (size_t i = 0; i < step.inputs.size(); ++i) {
    if (!step.inputs[i]) continue;
    ir::ValueId root = *step.inputs[i];
    if (const ValueView* view = ex.buffers.values.views.get(root)) root = view->source;
    constants[i] = ex.plan.graph.initializers.contains(root);
  }
  KernelLookup found = DOVRA_TRY(
      obtain_step_kernel(ex, index, key_shapes, std::span<const bool>(constants.get(), step.inputs.size())));
  // A new kernel opened a new epoch: the provider answers for it before it runs.
  DOVRA_TRY(check_provider_artifact_report(ex.identity.readiness, *ex.identity.provider, ex.identity.scope));
  frame.entry = found.entry;
  frame.entry_evictions = cache.evictions();
  return found.kernel;
}

// Copies this run's dims of every input slot into the frame; true when they
// are the dims the step last ran with.
bool take_input_dims(const PlanStep& step, StepFrame& frame, const ResolvedShapes& resolved) {
  bool same = frame.ran && frame.in_dims.size() == step.inputs.size();
  frame.in_dims.resize(step.inputs.size());
  for (size_t i = 0; i < step.inputs.size(); ++i) {
    std::vector<uint64_t>& kept = frame.in_dims[i];
    if (!step.inputs[i]) {
      kept.clear();
      continue;
    }
    const std::vector<uint64_t>* dims = resolved.get(*step.inputs[i]);
    DOVRA_ASSERT(dims != nullptr, fmt::format("input value#{} has no resolved dims", step.inputs[i]->value));
    if (same && kept == *dims) continue;
    same = false;
    kept = *dims;
  }
  return same;
}

// Calls the kernel over the outputs' storage.
SessionResult<void> compute_outputs(Executor& ex, const PlanStep& step, const ep::Kernel& kernel,
                                    const RunBindings& bindings) {
  StepScratch& scratch = ex.run.scratch;
  std::vector<TakenOutput>& taken = scratch.taken;
  DOVRA_TRY(take_output_buffers(ex, step, scratch.out_dims, scratch.out_bytes, bindings, taken));
  // Until the kernel succeeds, a failing step hands the outputs' buffers
  // back to the provider instead of keeping them.
  struct GiveBack {
    Executor& ex;
    std::vector<TakenOutput>& taken;
    bool armed = true;
    ~GiveBack() {
      if (armed) give_back_outputs(ex, taken);
    }
  } guard{ex, taken};
  scratch.out_views.clear();
  for (size_t k = 0; k < taken.size(); ++k) {
    TakenOutput& t = taken[k];
    scratch.out_views.push_back(ep::TensorViewMut::over(step.output_types[k], t.dims, t.strides, t.data, t.len));
  }
  PhaseSpan compute_span("exec_kernel.compute");
  DOVRA_TRY(run_kernel_compute(ex, step, kernel, scratch.views, scratch.out_views));
  compute_span.finish();
  guard.armed = false;
  for (TakenOutput& t : taken) t.owned = false;
  return support::ok;
}

void fill_views(std::vector<ep::TensorView>& views, const std::vector<InputRecord>& records) {
  views.clear();
  for (const InputRecord& r : records) views.push_back(r.view);
}

// Output shapes nothing before the kernel could resolve: a kernel that sizes
// its own outputs runs through that call; any other answers `unresolved`.
SessionResult<void> execute_kernel_sized_step(Executor& ex, size_t step_index, StepFrame& frame, bool same_dims,
                                              ResolvedShapes& resolved, const RunBindings& bindings,
                                              SessionResult<void> unresolved) {
  const PlanStep& step = ex.plan.steps[step_index];
  DOVRA_TRY(refresh_input_records(ex, step, frame, same_dims, bindings));
  ep::Kernel* kernel = DOVRA_TRY(step_kernel(ex, step_index, frame, same_dims));
  if (!kernel->has_kernel_sized_outputs()) return unresolved;
  std::vector<ep::TensorView>& views = ex.run.scratch.views;
  fill_views(views, frame.records);
  if (DOVRA_TRY(materialize_strided_inputs(*kernel, ex.plan.graph.node(step.node), frame.records)))
    fill_views(views, frame.records);
  DOVRA_TRY(run_kernel_sized_step(ex, step, *kernel, views, resolved, bindings));
  frame.ran = true;
  return support::ok;
}

}  // namespace

SessionResult<void> execute_kernel_step(Executor& ex, size_t step_index, ResolvedShapes& resolved,
                                        const RunBindings& bindings) {
  DOVRA_ASSERT(step_index < ex.plan.steps.size(), "plan step index past the plan");
  PhaseSpan node_span("exec_kernel.node");
  if (ex.plan.frames.size() != ex.plan.steps.size()) ex.plan.frames.resize(ex.plan.steps.size());
  StepFrame& frame = ex.plan.frames[step_index];
  const PlanStep& step = ex.plan.steps[step_index];
  bool same_dims = take_input_dims(step, frame, resolved);
  // Marked again once the step ran to the end with these dims.
  frame.ran = false;
  if (DOVRA_TRY(settle_output_types(ex, step, frame.in_dims))) same_dims = false;
  if (auto shaped = resolve_output_shapes(ex, step, frame, same_dims, resolved); !shaped) {
    if (shaped.error().get_if<SessionError::UnresolvedShape>() == nullptr) return shaped;
    return execute_kernel_sized_step(ex, step_index, frame, same_dims, resolved, bindings, std::move(shaped));
  }
  std::vector<std::vector<uint64_t>>& out = ex.run.scratch.out_dims;
  out.resize(step.outputs.size());
  for (size_t k = 0; k < step.outputs.size(); ++k) out[k] = resolved.at(step.outputs[k]);
  output_storage_bytes(step, out, ex.run.scratch.out_bytes);

  PhaseSpan inputs_span("exec_kernel.build_inputs");
  DOVRA_TRY(refresh_input_records(ex, step, frame, same_dims, bindings));
  inputs_span.finish();
  PhaseSpan kernel_span("exec_kernel.get_kernel");
  ep::Kernel* kernel = DOVRA_TRY(step_kernel(ex, step_index, frame, same_dims));
  kernel_span.finish();
  std::vector<ep::TensorView>& views = ex.run.scratch.views;
  fill_views(views, frame.records);

  // The caller reads a bound output from its own memory, so such a step
  // must write there rather than answer with a view.
  bool any_bound = std::any_of(step.outputs.begin(), step.outputs.end(),
                               [&](ir::ValueId v) { return bindings.output(v) != nullptr; });
  if (!any_bound) {
    auto specs = DOVRA_TRY(kernel->try_view_output(views, out, step.outputs.size()));
    if (specs) {
      DOVRA_TRY(bind_view_outputs(ex, step, *specs, resolved, bindings));
      frame.ran = true;
      return support::ok;
    }
  }

  std::optional<ir::ValueId> donor;
  if (ex.switches.compute_in_place && step.outputs.size() == 1)
    donor = find_in_place_donor(ex, step, *kernel, out[0], bindings);
  if (donor) DOVRA_TRY(donate_input_buffer(ex, *donor, step.outputs[0], out[0]));
  else DOVRA_TRY(prepare_output_buffers(ex, step, out, ex.run.scratch.out_bytes, bindings));
  // A donated buffer is still read through the donor's record: same bytes.
  if (DOVRA_TRY(materialize_strided_inputs(*kernel, ex.plan.graph.node(step.node), frame.records)))
    fill_views(views, frame.records);
  DOVRA_TRY(compute_outputs(ex, step, *kernel, bindings));
  frame.ran = true;
  return support::ok;
}

}  // namespace dovra::session
