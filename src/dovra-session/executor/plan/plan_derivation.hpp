// Derives the executor's declared shapes and types, its value sets and its
// plan (one step per node, in topological order) from the placed graph.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_set>
#include <vector>

#include "dovra-memory/liveness.hpp"
#include "dovra-session/executor/state/executor.hpp"

namespace dovra::session {

// What the derivation counted, for the build's phase record.
struct PlanDerivationCounts {
  uint64_t topological_nodes = 0;
  uint64_t plan_len = 0;
  uint64_t skipped_epcontext_nodes = 0;
  uint64_t values = 0;
  uint64_t inputs = 0;
  uint64_t outputs = 0;
  bool has_symbols = false;
};

// Values served through a lazy weight handle whose source is set.
using LazyWeightValues = std::unordered_set<ir::ValueId>;

// A value the model gives no shape and that has none yet: either shape
// inference could not resolve it, or it inferred a scalar.
bool is_undeclared_shape_candidate(const ir::Graph& graph, ir::ValueId id);

// Expects the initializer entries of the declared tables to be in place and
// keeps them; fills the rest of the tables, the plan and one empty kernel
// key per step. `unresolved` (ascending) lists the values shape inference
// could not resolve: only candidates among them get their dims per run.
// Without it every candidate does, which costs a shape rule per run but
// never a wrong size.
PlanDerivationCounts derive_execution_plan(ExecutorPlan& plan, const ep::ExecutionProvider& provider,
                                           std::span<const ir::NodeId> order,
                                           const LazyWeightValues& lazy = {},
                                           const std::vector<ir::ValueId>* unresolved = nullptr);

// Outer values each node's subgraphs read without the node listing them as
// inputs. They count as reads by the owning node's step, both for the
// release schedule and for the activation plan, so nothing a body needs is
// freed (or its memory counted free) before the node runs.
memory::SubgraphReads subgraph_reads(const ir::Graph& graph);

}  // namespace dovra::session
