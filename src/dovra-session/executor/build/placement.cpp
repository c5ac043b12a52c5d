#include "dovra-session/executor/build/placement.hpp"

#include "dovra-session/executor/build/build_checks.hpp"
#include "dovra-session/executor/plan/plan_order.hpp"
#include "dovra-shape-inference/driver.hpp"

namespace dovra::session {

SessionResult<std::vector<ir::ValueId>> refresh_inferred_shapes(ir::Graph& graph) {
  auto registry = shape_inference::ShapeInferenceRegistry::with_default_handlers();
  ir::Graph copy = graph;
  shape_inference::OpsetImports opsets = graph.opset_imports;
  shape_inference::ShapeInferenceReport report = DOVRA_TRY(shape_inference::infer_graph_shapes(registry, copy, opsets));
  graph = std::move(copy);
  return std::move(report.unresolved);
}

SessionResult<std::optional<std::vector<ir::ValueId>>> apply_provider_graph_passes(
    ir::Graph& graph, const std::shared_ptr<const loader::WeightStore>& weights, const ep::ExecutionProvider& provider) {
  std::vector<std::shared_ptr<optimizer::GraphPass>> passes = provider.graph_passes();
  if (passes.empty()) return std::optional<std::vector<ir::ValueId>>();
  optimizer::ByteSourceRef source = std::make_shared<InitializerBytesSource>(weights);
  DOVRA_TRY(optimizer::run_passes(graph, passes, source));
  return std::optional<std::vector<ir::ValueId>>(DOVRA_TRY(refresh_inferred_shapes(graph)));
}

SessionResult<std::vector<ir::NodeId>> place_on_provider(Executor& ex) {
  DOVRA_TRY(check_if_branches(ex.plan.graph));
  // Sorted here only to refuse a cycle before any provider sees the graph.
  DOVRA_TRY(ex.plan.graph.topological_order());
  DOVRA_TRY(check_static_compilability(ex.plan.graph, *ex.identity.provider));
  if (auto fresh = DOVRA_TRY(apply_provider_graph_passes(ex.plan.graph, ex.buffers.weights, *ex.identity.provider)))
    ex.plan.inference_unresolved = std::move(*fresh);
  return plan_order(ex.plan.graph);
}

}  // namespace dovra::session
