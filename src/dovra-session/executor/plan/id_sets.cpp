#include "dovra-session/executor/plan/id_sets.hpp"

namespace dovra::session {

void ids_with_group(const std::unordered_map<uint32_t, uint32_t>& groups, uint32_t group, IdSet& target) {
  for (const auto& [id, g] : groups)
    if (g == group) target.insert(id);
}

void changed_binding_keys(const std::unordered_map<uint32_t, uint64_t>& current,
                          const std::unordered_map<uint32_t, uint64_t>& previous, IdSet& target) {
  for (const auto& [key, value] : current) {
    auto it = previous.find(key);
    if (previous.empty() || it == previous.end() || it->second != value) target.insert(key);
  }
}

std::unordered_map<uint32_t, std::vector<int64_t>> restrict_dims_map(
    const IdSet& ids, const std::unordered_map<uint32_t, std::vector<int64_t>>& dims) {
  std::unordered_map<uint32_t, std::vector<int64_t>> out;
  if (dims.empty()) return out;
  for (uint32_t id : ids)
    if (auto it = dims.find(id); it != dims.end()) out.emplace(id, it->second);
  return out;
}

void step_output_ids(const IdSet& steps, const ExecutorPlan& plan, IdSet& target) {
  for (uint32_t i : steps) {
    DOVRA_ASSERT(i < plan.steps.size(), "plan step index past the plan");
    for (ir::ValueId v : plan.steps[i].outputs) target.insert(v.value);
  }
}

void shape_consumer_outputs(const ir::Graph& graph, ir::ValueId v, IdSet& target) {
  graph.nodes.for_each([&](const ir::Node& n) {
    if (!n.domain.empty() || n.op_type != "Shape" || n.inputs.empty() || n.inputs[0] != v) return;
    for (ir::ValueId out : n.outputs) target.insert(out.value);
  });
}

}  // namespace dovra::session
