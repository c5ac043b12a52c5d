#include "dovra-session/build_executor.hpp"

#include "dovra-session/artifact_rollback_guard.hpp"
#include "dovra-session/executor_identity.hpp"
#include "dovra-session/initializer_buffers.hpp"
#include "dovra-session/kernel_compile_plan.hpp"
#include "dovra-session/placement.hpp"
#include "dovra-session/plan_derivation.hpp"
#include "dovra-session/value_shapes.hpp"
#include "dovra-tracer/phase_record.hpp"

namespace dovra::session {

namespace {

void index_names(Executor& ex) {
  for (ir::ValueId in : ex.graph.inputs) {
    if (ex.graph.initializers.contains(in)) continue;
    ex.runtime_inputs.push_back(in);
    if (const auto& name = ex.graph.value(in).name) ex.input_names.insert_or_assign(*name, in);
  }
  ex.graph.values.for_each([&](const ir::Value& v) {
    if (v.name) ex.value_names.insert_or_assign(*v.name, v.id);
  });
}

// A graph without symbols gets its kernels and buffers now, so its first
// run neither compiles nor allocates.
SessionResult<void> materialize_static(Executor& ex) {
  if (ex.has_symbols) return support::ok;
  std::optional<tracer::PhaseRecord> record = tracer::open_phase_record("session.static_materialize", "session");
  ResolvedShapes resolved = DOVRA_TRY(resolve_value_shapes(ex, {}));
  DOVRA_TRY(compile_kernel_plan(ex, resolved));
  DOVRA_TRY(size_all_planned_buffers(ex, resolved));
  if (record)
    record->set_fields(tracer::PhaseFields()
                           .with_u64("resolved_values", resolved.size())
                           .with_u64("buffers", ex.values.buffers.size())
                           .with_u64("plan_len", ex.plan.size())
                           .with_u64("cache_entries", ex.kernel_cache.size()));
  return support::ok;
}

SessionResult<void> run_build_phases(Executor& ex) {
  std::vector<ir::NodeId> order = DOVRA_TRY(place_on_provider(ex));
  DOVRA_TRY(prepare_initializer_buffers(ex));
  ex.disqualifying_symbols = build_disqualifying_symbols(ex.graph);
  derive_execution_plan(ex, order);
  index_names(ex);
  return materialize_static(ex);
}

}  // namespace

SessionResult<Executor> build_executor_instance(BuildRequest request) {
  // No provider here asks for a split build (the CPU provider never does),
  // so every executor takes the single-provider path; `hetero` and
  // `runtime_switch` only decide whether the question would be asked.
  uint64_t id = DOVRA_TRY(next_executor_instance_id());
  ep::ArtifactConfiguration config = DOVRA_TRY(request.provider->executor_artifact_configuration(id));

  Executor ex;
  ex.graph = std::move(request.graph);
  ex.weights = std::move(request.weights);
  ex.provider = std::move(request.provider);
  ex.id = id;
  ex.artifacts = ep::ExecutorArtifactId{id, 0, config.kind};
  // The session's one provider is number 0; an artifact configuration that
  // keeps state across runs is what makes outputs route-resident.
  ex.scope = ep::PrivateSessionScope{ep::EpId{0}, config.device,
                                     config.persistent ? ep::RouteResidencyPolicy::Enabled
                                                       : ep::RouteResidencyPolicy::Disabled,
                                     id, 0};
  ex.switches = read_executor_switches();

  ep::ValidationOwner validation_owner = DOVRA_TRY(ex.provider->register_validation_owner());
  ex.validation_registration = ep::ValidationRegistration{validation_owner.identity};
  // A fault unwinding through the phases leaves the teardown to the guard.
  ArtifactRollbackGuard rollback_guard;
  if (auto armed = rollback_guard.arm(ex.provider, ex.artifacts); !armed)
    return support::err(SessionError::Ep{std::move(armed).error()});
  if (auto built = run_build_phases(ex); !built) {
    SessionError error = std::move(built).error();
    if (!rollback_guard.disarm()) return support::err(std::move(error));
    if (auto rollback = teardown_executor_artifacts(*ex.provider, ex.artifacts); !rollback)
      return support::err(SessionError{SessionError::ExecutionProviderArtifactRollbackFailed{
          support::Box<SessionError>(std::move(error)), std::move(rollback).error()}});
    return support::err(std::move(error));
  }
  rollback_guard.disarm();
  ex.provider_artifacts_live = true;  // torn down by the executor's drop
  return SessionResult<Executor>(std::move(ex));
}

}  // namespace dovra::session
