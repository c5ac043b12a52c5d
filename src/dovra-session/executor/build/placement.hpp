// Places the executor's graph on its one provider: checks the graph, asks
// the provider to admit every statically shaped node, and applies the
// provider's own graph passes.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "dovra-optimizer/pass.hpp"
#include "dovra-session/executor/state/executor.hpp"

namespace dovra::session {

// Leaves the placed graph in the executor and returns its topological order.
SessionResult<std::vector<ir::NodeId>> place_on_provider(Executor& ex);

// What the provider's passes read initializer bytes through: the executor's
// weight store, shared for as long as the passes run.
class InitializerBytesSource final : public optimizer::InitializerByteSource {
 public:
  explicit InitializerBytesSource(std::shared_ptr<const loader::WeightStore> weights)
      : weights_(std::move(weights)) {}
  std::optional<support::Bytes> initializer_bytes(const ir::InitializerData& entry) const override {
    return weights_->initializer_bytes(entry);
  }

 private:
  std::shared_ptr<const loader::WeightStore> weights_;
};

// Runs the provider's passes, then re-infers shapes; an empty list leaves
// the graph untouched and answers none. Otherwise the answer is what the
// new inference left without a type. A failing pass is `Optimize`, and the
// graph keeps what the passes before it did.
SessionResult<std::optional<std::vector<ir::ValueId>>> apply_provider_graph_passes(
    ir::Graph& graph, const std::shared_ptr<const loader::WeightStore>& weights, const ep::ExecutionProvider& provider);

// Re-infers types and shapes on a copy and installs it. A graph that no
// longer infers after a rewrite is an error of that rewrite: building on
// stale shapes would only fail later, inside a run, far from the cause.
// Answers what inference left without a type, ascending.
SessionResult<std::vector<ir::ValueId>> refresh_inferred_shapes(ir::Graph& graph);

}  // namespace dovra::session
