// Builds an executor for one graph on one provider.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "dovra-session/executor/state/executor.hpp"

namespace dovra::session {

struct BuildRequest {
  ir::Graph graph;
  std::shared_ptr<const loader::WeightStore> weights;
  std::shared_ptr<ep::ExecutionProvider> provider;
  bool runtime_switch = false;
  bool hetero = false;  // TALVO_HETERO as the caller read it
  // What the last shape inference over `graph` left without a type,
  // ascending; none when unknown (the build then asks inference itself).
  std::optional<std::vector<ir::ValueId>> unresolved{};
};

// Draws a fresh instance id, registers the provider's artifacts for it and
// runs the build phases; a failed build rolls the artifacts back.
SessionResult<Executor> build_executor_instance(BuildRequest request);

}  // namespace dovra::session
