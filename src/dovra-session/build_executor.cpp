#include "dovra-session/build_executor.hpp"

#include "dovra-session/executor_identity.hpp"
#include "dovra-session/initializer_buffers.hpp"
#include "dovra-session/placement.hpp"
#include "dovra-session/plan_derivation.hpp"
#include "dovra-session/value_shapes.hpp"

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

// A graph without symbols gets its buffers now, so its first run allocates
// nothing; kernels are still made by the steps on first use.
SessionResult<void> materialize_static(Executor& ex) {
  if (ex.has_symbols) return support::ok;
  ResolvedShapes resolved = DOVRA_TRY(resolve_value_shapes(ex, {}));
  return size_all_planned_buffers(ex, resolved);
}

SessionResult<void> run_build_phases(Executor& ex) {
  std::vector<ir::NodeId> order = DOVRA_TRY(place_on_provider(ex));
  DOVRA_TRY(prepare_initializer_buffers(ex));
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
  ex.switches = read_executor_switches();

  if (auto built = run_build_phases(ex); !built) {
    SessionError error = std::move(built).error();
    if (auto rollback = ex.provider->teardown_provider_artifacts(ex.artifacts); !rollback)
      return support::err(SessionError{SessionError::ExecutionProviderArtifactRollbackFailed{
          support::Box<SessionError>(std::move(error)), std::move(rollback).error()}});
    return support::err(std::move(error));
  }
  return SessionResult<Executor>(std::move(ex));
}

}  // namespace dovra::session
