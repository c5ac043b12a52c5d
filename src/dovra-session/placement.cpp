#include "dovra-session/placement.hpp"

#include "dovra-session/build_checks.hpp"
#include "dovra-shape-inference/driver.hpp"

namespace dovra::session {

SessionResult<void> refresh_inferred_shapes(ir::Graph& graph) {
  auto registry = shape_inference::ShapeInferenceRegistry::with_default_handlers();
  ir::Graph copy = graph;
  shape_inference::OpsetImports opsets = graph.opset_imports;
  DOVRA_TRY(shape_inference::infer_graph_shapes(registry, copy, opsets));
  graph = std::move(copy);
  return support::ok;
}

SessionResult<void> apply_provider_graph_passes(ir::Graph&, const loader::WeightStore&,
                                                const ep::ExecutionProvider& provider) {
  auto passes = provider.graph_passes();
  if (passes.empty()) return support::ok;
  // The pass driver belongs to the optimizer; until that component exists a
  // provider that brings passes cannot be honoured, and silently skipping
  // them would run a graph the provider did not prepare.
  return support::err(SessionError{SessionError::Optimize{
      "provider graph passes need the graph optimizer, which this build does not include"}});
  // Once the passes run here, refresh_inferred_shapes follows them.
}

SessionResult<std::vector<ir::NodeId>> place_on_provider(Executor& ex) {
  DOVRA_TRY(check_if_branches(ex.graph));
  // Sorted here only to refuse a cycle before any provider sees the graph.
  DOVRA_TRY(ex.graph.topological_order());
  DOVRA_TRY(check_static_compilability(ex.graph, *ex.provider));
  DOVRA_TRY(apply_provider_graph_passes(ex.graph, *ex.weights, *ex.provider));
  return SessionResult<std::vector<ir::NodeId>>(DOVRA_TRY(ex.graph.topological_order()));
}

}  // namespace dovra::session
