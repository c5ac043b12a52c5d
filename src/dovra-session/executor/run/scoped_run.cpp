#include "dovra-memory/activation_plan_switch.hpp"
#include "dovra-session/executor/run/activation_report.hpp"
#include "dovra-session/executor/run/scoped_run.hpp"

#include <fmt/format.h>

#include <iostream>

#include "dovra-ep-cpu/cpu_ep.hpp"
#include "dovra-session/executor/plan/kernel_compile_plan.hpp"
#include "dovra-session/executor/plan/value_shapes.hpp"
#include "dovra-session/executor/run/decode_memo.hpp"
#include "dovra-session/executor/run/dispatch.hpp"
#include "dovra-session/executor/run/dispatch_memo.hpp"
#include "dovra-session/executor/run/pending_buffers.hpp"
#include "dovra-session/executor/run/run_profile.hpp"
#include "dovra-session/executor/run/run_validation.hpp"
#include "dovra-session/executor/run/sequence_sharing.hpp"
#include "dovra-session/executor/run/step_hooks.hpp"
#include "dovra-session/executor/state/provider_artifacts.hpp"
#include "dovra-session/executor/state/switches.hpp"
#include "dovra-support/panic.hpp"

namespace dovra::session {

namespace {

thread_local uint32_t t_scoped_run_depth = 0;

// Counts a scoped run on this thread for as long as it is active; a child
// run (a control-flow body) sees a non-zero depth on entry.
class DepthScope {
 public:
  DepthScope() : child_(t_scoped_run_depth != 0) { ++t_scoped_run_depth; }
  ~DepthScope() {
    if (t_scoped_run_depth > 0) --t_scoped_run_depth;
  }
  DepthScope(const DepthScope&) = delete;
  DepthScope& operator=(const DepthScope&) = delete;
  bool child() const { return child_; }

 private:
  bool child_;
};

const char* span(bool child, const char* top, const char* nested) { return child ? nested : top; }

// Every graph input without a default value must be fed; `fed` holds the
// values the run's input names were found to be.
SessionResult<void> check_inputs_covered(const ExecutorPlan& plan, std::span<const ir::ValueId> fed) {
  for (ir::ValueId v : plan.runtime_inputs)
    if (std::find(fed.begin(), fed.end(), v) == fed.end())
      return support::err(SessionError::InputNotFound{value_label(plan.graph, v)});
  return support::ok;
}

// One plan step between its hooks; a failed step skips the release.
SessionResult<void> run_step(Executor& ex, size_t step, ResolvedShapes& resolved) {
  DOVRA_TRY(prefetch_step_weights(ex, step));
  DOVRA_TRY(dispatch_step(ex, step, resolved));
  release_step_values(ex, step, no_run_bindings());
  return support::ok;
}

// Dispatches every plan step except the ascending `skip` ones, whose views
// the decode memo has already restored.
SessionResult<void> run_steps(Executor& ex, ResolvedShapes& resolved, std::span<const uint32_t> skip) {
  size_t next_skip = 0;
  auto skipped = [&](size_t i) {
    if (next_skip == skip.size() || skip[next_skip] != i) return false;
    ++next_skip;
    return true;
  };
  if (!profile_ops_enabled()) {
    for (size_t i = 0; i < ex.plan.steps.size(); ++i)
      if (!skipped(i)) DOVRA_TRY(run_step(ex, i, resolved));
    return support::ok;
  }
  using clock = std::chrono::steady_clock;
  OpProfile profile;
  clock::time_point pass_start = clock::now();
  for (size_t i = 0; i < ex.plan.steps.size(); ++i) {
    if (skipped(i)) continue;
    const std::string& op_type = ex.plan.graph.node(ex.plan.steps[i].node).op_type;
    clock::time_point start = clock::now();
    auto done = run_step(ex, i, resolved);
    add_op_sample(profile, op_type, clock::now() - start);
    if (!done) return done;  // a failed pass reports nothing
  }
  report_op_profile(clock::now() - pass_start, profile, std::cerr);
  return support::ok;
}

// Hands the value's own buffer to the caller when nothing else can still
// reach it; otherwise nothing is taken and the caller copies.
std::optional<ep::DeviceBuffer> take_output_buffer(Executor& ex, ir::ValueId v, ir::DataType dtype,
                                                   std::span<const uint64_t> dims) {
  const ir::Value& value = ex.plan.graph.value(v);
  if (!value.producer || ex.buffers.values.views.contains(v) || ex.buffers.values.view_sources.contains(v)) return std::nullopt;
  if (std::count(ex.plan.graph.outputs.begin(), ex.plan.graph.outputs.end(), v) != 1) return std::nullopt;
  std::optional<uint64_t> bytes = ir::checked_storage_bytes(dtype, dims);
  auto it = ex.buffers.values.buffers.find(v);
  if (!bytes || it == ex.buffers.values.buffers.end()) return std::nullopt;
  const ep::DeviceBuffer& buffer = it->second;
  if (!ep::is_host_visible(buffer.device().device_type) || buffer.ownership() == ep::BufferOwnership::Borrowed ||
      buffer.len() != *bytes)
    return std::nullopt;
  ep::DeviceBuffer taken = std::move(it->second);
  ex.buffers.values.buffers.erase(it);
  forget_if_memo(ex.control_flow, v);
  ex.buffers.values.shapes.erase(v);
  return taken;
}

SessionResult<RuntimeValue> collect_output(Executor& ex, ir::ValueId v, const ResolvedShapes& resolved, bool child,
                                           uint64_t& host_bytes) {
  if (const SequenceValue* seq = ex.buffers.sequences.sequences.get(v)) return RuntimeValue{*seq};
  if (ex.plan.sequence_values.contains(v))
    return support::err(SessionError::internal(fmt::format("sequence graph output value#{} has no live runtime value", v.value)));
  auto dims_it = resolved.find(v);
  if (dims_it == resolved.end())
    return support::err(SessionError::internal(fmt::format("graph output {} has no resolved shape after the run", value_label(ex.plan.graph, v))));
  const std::vector<uint64_t>& dims = dims_it->second;
  ir::DataType dtype = ex.plan.graph.value(v).dtype;
  if (auto it = ex.plan.declared_types.find(v); it != ex.plan.declared_types.end()) dtype = it->second;
  // A body's result moves out too: its driver hands the buffer back when
  // it is spent (recycle_body_results), so loops copy nothing.
  if (std::optional<ep::DeviceBuffer> buffer = take_output_buffer(ex, v, dtype, dims)) {
    if (!child) host_bytes += buffer->len();
    return RuntimeValue{Tensor::adopt(ex.identity.provider, std::move(*buffer), dtype, dims)};
  }
  // Written once, straight into the output tensor's own storage.
  Tensor out = DOVRA_TRY(materialize_value_tensor(ex.buffers.values, *ex.identity.provider, ex.plan.graph, v, dims, dtype));
  if (!child) host_bytes += out.storage_bytes();
  return RuntimeValue{std::move(out)};
}

SessionResult<std::vector<RuntimeValue>> collect_outputs(Executor& ex, const ResolvedShapes& resolved, bool child) {
  PhaseSpan timing(span(child, "run_scoped.collect_outputs.top", "run_scoped.collect_outputs.child"));
  std::vector<RuntimeValue> out;
  out.reserve(ex.plan.graph.outputs.size());
  uint64_t host_bytes = 0;
  for (ir::ValueId v : ex.plan.graph.outputs) out.push_back(DOVRA_TRY(collect_output(ex, v, resolved, child, host_bytes)));
  if (!child && exec_phase_profile_enabled()) record_exec_phase("collect_outputs.top_host_bytes", host_bytes);
  return out;
}

// What the run learned of the provider's artifacts before its steps.
struct RunArtifacts {
  ArtifactOutcomeKind kind = ArtifactOutcomeKind::NotRequired;
  std::optional<uint64_t> pending_requirement;  // the requirement check's value
};

// The run's shapes, which outlive it to spare the next run's allocations.
struct RunShapes {
  ResolvedShapes resolved;
  bool memo_eligible = false;
};

// The fed sequences enter the run's sequence table; their graph inputs
// join `fed`.
SessionResult<void> feed_sequences(Executor& ex, std::span<const SequenceInput> sequences,
                                   std::vector<ir::ValueId>& fed) {
  for (const SequenceInput& input : sequences) {
    auto it = ex.plan.input_names.find(std::string(input.name));
    if (it == ex.plan.input_names.end()) return support::err(SessionError::InputNotFound{std::string(input.name)});
    ex.buffers.sequences.sequences.insert_or_assign(it->second, input.value);
    fed.push_back(it->second);
  }
  return support::ok;
}

// Resolution, buffers, inputs, steps and outputs of one scoped run.
SessionResult<std::vector<RuntimeValue>> run_scoped(Executor& ex, std::span<const HostInput> inputs,
                                                    std::span<const SequenceInput> sequences, bool child,
                                                    std::vector<BorrowedInput>& borrowed, RunArtifacts& artifacts,
                                                    RunShapes& shapes) {
  PhaseSpan setup(span(child, "run_scoped.setup_total.top", "run_scoped.setup_total.child"));
  FedInputs fed = DOVRA_TRY(bind_symbols(ex.plan, inputs));
  std::vector<ir::ValueId> covered = fed.values;
  DOVRA_TRY(feed_sequences(ex, sequences, covered));
  DOVRA_TRY(check_inputs_covered(ex.plan, covered));
  ResolvedShapes& resolved = shapes.resolved;
  const bool eligible = shapes.memo_eligible = decode_memo_eligible(ex, child);
  {
    PhaseSpan timing("run_scoped.resolve_soft");
    resolved = eligible ? resolve_with_decode_memo(ex.memo, ex.plan, ex.switches.memo_verify, fed.symbols, no_run_bindings())
                        : resolve_without_decode_memo(ex.memo, ex.plan, fed.symbols);
    // Inputs declared without a shape have the dims they were fed with.
    for (size_t i = 0; i < inputs.size(); ++i) {
      if (!ex.plan.undeclared_shapes.contains(fed.values[i])) continue;
      std::span<const uint64_t> dims = inputs[i].tensor.shape();
      resolved.insert_or_assign(fed.values[i], std::vector<uint64_t>(dims.begin(), dims.end()));
    }
  }
  // Kernels for every step this run's shapes settle, before any step runs;
  // the rest are made by their steps once their inputs' dims are known.
  DOVRA_TRY(compile_kernel_plan_for_run(ex, resolved));
  // Nothing runs on artifacts the provider has not settled for this epoch.
  CompleteArtifacts complete = DOVRA_TRY(require_complete_artifacts(ex.identity.readiness, ex.identity.provider->name(), ex.identity.id));
  artifacts.kind = complete.kind;
  artifacts.pending_requirement =
      DOVRA_TRY(check_baked_artifact_requirement(ex.identity.readiness, *ex.identity.provider, ex.identity.scope, nullptr));
  MemoHandOver handover = replay_dispatch_memo(ex, resolved, eligible);
  const bool replayed_views = handover.record.has_value();
  {
    PhaseSpan timing("run_scoped.size_buffers");
    DOVRA_TRY(size_planned_buffers(ex.plan, ex.buffers, *ex.identity.provider, resolved, true, handover.invariant_shapes));
  }
  {
    PhaseSpan timing("run_scoped.bind_inputs");
    BindCounts counts = DOVRA_TRY(bind_inputs(ex.plan, ex.buffers, *ex.identity.provider, inputs, fed.values, borrowed));
    if (exec_phase_profile_enabled()) {
      record_exec_phase("bind_inputs.host_bytes", counts.host_bytes);
      record_exec_phase("bind_inputs.borrowed_bytes", counts.borrowed_bytes);
    }
  }
  setup.finish();
  {
    PhaseSpan timing(span(child, "run_scoped.plan_eager.top", "run_scoped.plan_eager.child"));
    // A decode step the memo replayed: its decode-time CPU kernels may use
    // the decode pools, and the calling thread is unpinned again after.
    std::optional<ep_cpu::task_runtime::DecodeModeScope> decode_mode;
    if (eligible && ex.memo.state == DecodeMemoState::Replayed) decode_mode.emplace();
    DOVRA_TRY(run_steps(ex, resolved, dispatch_skip_steps(ex, handover)));
    if (handover.record && ex.switches.memo_verify) verify_replayed_views(ex, *handover.record);
    if (eligible) settle_dispatch_memo(ex, std::move(handover));
  }
  // Only the outermost run measures (a body run sees a partial graph), and
  // not over restored views, whose steps it did not see.
  run_activation_memory_plan(ex.plan, ex.buffers.values, ex.run, !child && !replayed_views && memory::activation_memory_plan_enabled(), resolved);
  return collect_outputs(ex, resolved, child);
}

}  // namespace

uint32_t scoped_run_depth() { return t_scoped_run_depth; }

SessionResult<std::vector<RuntimeValue>> run_eager(Executor& ex, std::span<const HostInput> inputs,
                                                   std::span<const SequenceInput> sequences) {
  DepthScope depth;
  // An outermost run validates what its kernels wrote; body runs are
  // covered by their parent's scope.
  std::optional<ValidationScopeGuard> validation;
  if (!depth.child()) validation.emplace(DOVRA_TRY(open_run_validation(ex.identity)));
  std::vector<BorrowedInput> borrowed;
  RunArtifacts artifacts;
  RunShapes shapes;
  DOVRA_TRY(return_pending_buffers(ex));
  reset_run_tables(ex);
  // Sequences live for one run; what a failed run left goes first.
  settle_sequence_tables(ex);
  auto outcome = run_scoped(ex, inputs, sequences, depth.child(), borrowed, artifacts, shapes);
  // The outputs hold their own element handles; allocations nothing
  // else holds go back to their values before the caller's memory does.
  settle_sequence_tables(ex);
  keep_resolved_shapes(ex.memo, shapes.memo_eligible, static_cast<bool>(outcome), std::move(shapes.resolved));
  // The caller's memory is lent for this run only, whatever its outcome.
  restore_borrowed_inputs(ex.buffers, borrowed);
  if (validation) {
    // No output stays in bound device memory, so the verdict is always
    // taken now, and it wins over the steps' own result. A run that ended
    // before its artifacts were settled closes as not required.
    auto closed = finish_run_validation(ex.identity, false, artifacts.kind);
    validation->disarm();
    if (!closed) return support::err(std::move(closed).error());
  }
  // What the steps handed back is in place before the next run; the steps'
  // own failure is the one reported.
  auto returned = return_pending_buffers(ex);
  if (!outcome || returned) return outcome;
  return support::err(std::move(returned).error());
}

SessionResult<std::vector<RuntimeValue>> run_executor(Executor& ex, std::span<const HostInput> inputs,
                                                      std::span<const SequenceInput> sequences) {
  SessionResult<std::vector<RuntimeValue>> result = run_eager(ex, inputs, sequences);
  // Scratch memory is not kept between runs; a failed release fails the run.
  if (ex.buffers.step_workspace.allocation) {
    auto released = ex.identity.provider->release_workspace(std::move(*ex.buffers.step_workspace.allocation));
    ex.buffers.step_workspace.allocation.reset();
    if (!released) return support::err(SessionError::Ep{std::move(released).error()});
  }
  return result;
}

SessionResult<std::vector<Tensor>> collect_run_tensors(std::vector<RuntimeValue> values) {
  std::vector<Tensor> out;
  out.reserve(values.size());
  for (RuntimeValue& value : values) {
    if (Tensor* t = std::get_if<Tensor>(&value.v)) {
      out.push_back(std::move(*t));
      continue;
    }
    return support::err(SessionError::SequenceOp{
        "<graph output>",
        "the tensor-only run API received a Sequence graph output; use InferenceSession::run_outputs to preserve "
        "sequence values"});
  }
  return out;
}

}  // namespace dovra::session
