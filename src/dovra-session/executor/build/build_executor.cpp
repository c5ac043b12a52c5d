#include "dovra-session/executor/build/build_executor.hpp"

#include <algorithm>

#include "dovra-session/executor/build/artifact_rollback_guard.hpp"
#include "dovra-session/executor/build/executor_artifacts.hpp"
#include "dovra-session/executor/build/executor_identity.hpp"
#include "dovra-session/executor/build/initializer_buffers.hpp"
#include "dovra-session/executor/build/placement.hpp"
#include "dovra-session/executor/plan/kernel_compile_plan.hpp"
#include "dovra-session/executor/plan/plan_derivation.hpp"
#include "dovra-session/executor/plan/value_shapes.hpp"
#include "dovra-shape-inference/driver.hpp"
#include "dovra-support/memory_limit.hpp"
#include "dovra-tracer/phase_fields.hpp"
#include "dovra-tracer/phase_record.hpp"

namespace dovra::session {

namespace {

void index_names(Executor& ex) {
  for (ir::ValueId in : ex.plan.graph.inputs) {
    if (ex.plan.graph.initializers.contains(in)) continue;
    ex.plan.runtime_inputs.push_back(in);
    if (const auto& name = ex.plan.graph.value(in).name) ex.plan.input_names.insert_or_assign(*name, in);
  }
  ex.plan.graph.values.for_each([&](const ir::Value& v) {
    if (v.name) ex.plan.value_names.insert_or_assign(*v.name, v.id);
  });
}

// The storage bytes of every planned value at its resolved shape,
// saturating; an unsized value counts as nothing.
uint64_t planned_activation_bytes(const ExecutorPlan& plan, const ResolvedShapes& resolved) {
  uint64_t total = 0;
  for (const ExecutorPlan::SizedValue& sized : plan.sized_values) {
    const std::vector<uint64_t>* dims = resolved.get(sized.value);
    const ir::DataType* dtype = plan.declared_types.get(sized.value);
    if (dims == nullptr || dtype == nullptr || *dtype == ir::DataType::Undefined) continue;
    auto bytes = ir::checked_storage_bytes(*dtype, *dims);
    if (!bytes || __builtin_add_overflow(total, *bytes, &total)) return UINT64_MAX;
  }
  return total;
}

// A graph without symbols gets its kernels now, so its first run does not
// compile. Its activation buffers are reserved by the first run rather than
// here: a session that is built and never run (or run on one thread of
// many) commits no address space for them. Declared shapes that could never
// fit the process are refused now.
SessionResult<void> materialize_static(Executor& ex) {
  if (ex.plan.has_symbols) return support::ok;
  std::optional<tracer::PhaseRecord> record = tracer::open_phase_record("session.static_materialize", "session");
  ResolvedShapes resolved = DOVRA_TRY(resolve_value_shapes(ex.plan, {}));
  uint64_t needed = planned_activation_bytes(ex.plan, resolved);
  if (std::optional<uint64_t> limit = support::process_memory_limit(); limit && needed > *limit)
    return support::err(SessionError{SessionError::ActivationMemory{needed, *limit}});
  DOVRA_TRY(compile_kernel_plan(ex, resolved));
  if (record)
    record->set_fields(tracer::PhaseFields()
                           .with_u64("resolved_values", resolved.size())
                           .with_u64("buffers", ex.buffers.values.buffers.size())
                           .with_u64("plan_len", ex.plan.steps.size())
                           .with_u64("cache_entries", ex.plan.kernel_cache.size()));
  return support::ok;
}

SessionResult<void> lazy_weight_handles_phase(Executor& ex) {
  std::optional<tracer::PhaseRecord> record = tracer::open_phase_record("session.lazy_weight_handles", "session");
  ex.buffers.lazy_weights = DOVRA_TRY(create_lazy_weight_handles(ex.plan.graph, ex.buffers.weights, *ex.identity.provider));
  if (record)
    record->set_fields(tracer::PhaseFields()
                           .with_u64("handles", ex.buffers.lazy_weights.handles.size())
                           .with_u64("initializers", ex.plan.graph.initializers.size())
                           .with_u64("expert_region_candidates", ex.buffers.lazy_weights.expert_regions.size()));
  return support::ok;
}

void residency_plan_phase(Executor& ex) {
  std::optional<tracer::PhaseRecord> record = tracer::open_phase_record("session.residency_plan", "session");
  ex.buffers.residency_plan = plan_residency(ex.plan.graph, ex.buffers.lazy_weights.expert_regions);
  if (record)
    record->set_fields(tracer::PhaseFields()
                           .with_str("policy", ex.buffers.residency_plan.policy)
                           .with_u64("resident", ex.buffers.residency_plan.resident())
                           .with_u64("degraded", ex.buffers.residency_plan.degraded())
                           .with_u64("total", ex.buffers.residency_plan.total));
}

SessionResult<void> initializer_buffers_phase(Executor& ex, const LazyWeightValues& lazy) {
  std::optional<tracer::PhaseRecord> record = tracer::open_phase_record("session.initializer_buffers", "session");
  InitializerCounts c = DOVRA_TRY(prepare_initializer_buffers(ex, lazy));
  if (record)
    record->set_fields(tracer::PhaseFields()
                           .with_u64("initializers", c.initializers)
                           .with_u64("bytes", c.bytes)
                           .with_u64("borrowed_initializers", c.borrowed_initializers)
                           .with_u64("copied_initializers", c.copied_initializers)
                           .with_u64("lazy_initializers", c.lazy_initializers)
                           .with_u64("prepared_initializers", c.prepared_initializers)
                           .with_u64("buffers", c.buffers));
  return support::ok;
}

// The values shape inference leaves unresolved in the placed graph, for a
// graph built without that list (the session hands over the loader's when
// nothing rewrote the graph since), asked only when some value could be
// either that or an inferred scalar (both carry no declared and an empty
// shape). Inference runs on a copy, so the
// graph keeps the shapes the session inferred; when it fails, nothing is
// known and every such value resolves per run.
std::optional<std::vector<ir::ValueId>> unresolved_values(const ir::Graph& graph) {
  bool ambiguous = std::any_of(graph.unknown_value_shapes.begin(), graph.unknown_value_shapes.end(),
                               [&](ir::ValueId id) {
                                 return graph.try_value(id) != nullptr && is_undeclared_shape_candidate(graph, id);
                               });
  if (!ambiguous) return std::vector<ir::ValueId>{};
  auto registry = shape_inference::ShapeInferenceRegistry::with_default_handlers();
  ir::Graph copy = graph;
  auto report = shape_inference::infer_graph_shapes(registry, copy, graph.opset_imports);
  if (!report) return std::nullopt;
  return std::move(report->unresolved);
}

void execution_plan_phase(Executor& ex, std::span<const ir::NodeId> order, const LazyWeightValues& lazy) {
  std::optional<tracer::PhaseRecord> record = tracer::open_phase_record("session.execution_plan", "session");
  std::optional<std::vector<ir::ValueId>> unresolved =
      ex.plan.inference_unresolved ? std::move(ex.plan.inference_unresolved) : unresolved_values(ex.plan.graph);
  ex.plan.inference_unresolved.reset();
  PlanDerivationCounts c = derive_execution_plan(ex.plan, *ex.identity.provider, order, lazy, unresolved ? &*unresolved : nullptr);
  if (record)
    record->set_fields(tracer::PhaseFields()
                           .with_u64("topological_nodes", c.topological_nodes)
                           .with_u64("plan_len", c.plan_len)
                           .with_u64("skipped_epcontext_nodes", c.skipped_epcontext_nodes)
                           .with_u64("values", c.values)
                           .with_u64("inputs", c.inputs)
                           .with_u64("outputs", c.outputs)
                           .with_bool("has_symbols", c.has_symbols));
}

// `collect_placements`: the provider's artifact configuration asks for the
// weight placement list.
SessionResult<void> run_build_phases(Executor& ex, bool collect_placements) {
  std::vector<ir::NodeId> order = DOVRA_TRY(place_on_provider(ex));
  DOVRA_TRY(lazy_weight_handles_phase(ex));
  residency_plan_phase(ex);
  if (collect_placements) ex.buffers.weight_placements = collect_weight_placements(ex.plan.graph, ex.buffers.lazy_weights, ex.buffers.residency_plan);
  LazyWeightValues lazy;
  for (const auto& [id, _] : ex.buffers.lazy_weights.handles) lazy.insert(id);
  DOVRA_TRY(initializer_buffers_phase(ex, lazy));
  execution_plan_phase(ex, order, lazy);
  ex.plan.disqualifying_symbols = build_disqualifying_symbols(ex.plan.graph);
  index_names(ex);
  return materialize_static(ex);
}

}  // namespace

SessionResult<Executor> build_executor_instance(BuildRequest request) {
  // No provider here asks for a split build (the CPU provider never does),
  // so every executor takes the single-provider path; `hetero` and
  // `runtime_switch` only decide whether the question would be asked.
  uint64_t id = DOVRA_TRY(next_executor_instance_id());
  ExecutorArtifacts acquired = DOVRA_TRY(acquire_executor_artifacts(*request.provider, id));
  const ep::ArtifactConfiguration& config = acquired.config;

  Executor ex;
  ex.plan.graph = std::move(request.graph);
  ex.plan.inference_unresolved = std::move(request.unresolved);
  ex.buffers.weights = std::move(request.weights);
  ex.identity.provider = std::move(request.provider);
  ex.identity.id = id;
  ex.identity.artifacts = ep::ExecutorArtifactId{id, acquired.generation, config.kind};
  // The session's one provider is number 0; an artifact configuration that
  // keeps state across runs is what makes outputs route-resident.
  ex.identity.scope = ep::PrivateSessionScope{ep::EpId{0}, config.device,
                                     config.persistent ? ep::RouteResidencyPolicy::Enabled
                                                       : ep::RouteResidencyPolicy::Disabled,
                                     id, acquired.generation};
  ex.switches = read_executor_switches();

  ep::ValidationOwner validation_owner = DOVRA_TRY(ex.identity.provider->register_validation_owner());
  ex.identity.validation_registration = ep::ValidationRegistration{validation_owner.identity};
  // A fault unwinding through the phases leaves the teardown to the guard.
  ArtifactRollbackGuard rollback_guard;
  if (auto armed = rollback_guard.arm(ex.identity.provider, ex.identity.artifacts); !armed)
    return support::err(SessionError::Ep{std::move(armed).error()});
  if (auto built = run_build_phases(ex, config.persistent); !built) {
    SessionError error = std::move(built).error();
    if (!rollback_guard.disarm()) return support::err(std::move(error));
    if (auto rollback = teardown_executor_artifacts(*ex.identity.provider, ex.identity.artifacts); !rollback)
      return support::err(SessionError{SessionError::ExecutionProviderArtifactRollbackFailed{
          support::Box<SessionError>(std::move(error)), std::move(rollback).error()}});
    return support::err(std::move(error));
  }
  rollback_guard.disarm();
  ex.identity.provider_artifacts_live = true;  // torn down by the executor's drop
  return SessionResult<Executor>(std::move(ex));
}

}  // namespace dovra::session
