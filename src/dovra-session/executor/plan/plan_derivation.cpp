#include "dovra-session/executor/plan/plan_derivation.hpp"

#include <algorithm>

#include "dovra-ir/captured_names.hpp"
#include "dovra-memory/value_index.hpp"
#include "dovra-session/executor/plan/node_facts.hpp"
#include "dovra-session/executor/plan/node_kinds.hpp"

namespace dovra::session {

namespace {

// `unresolved`: what shape inference left without a shape, ascending; null
// when unknown, which counts every candidate as unresolved.
void declare(ExecutorPlan& plan, ir::ValueId id, const std::vector<ir::ValueId>* unresolved) {
  const ir::Value& v = plan.graph.value(id);
  plan.declared_shapes.try_emplace(id, v.shape);
  // A value inference could not type keeps the empty shape it was created
  // with, and an inferred scalar the model never declared looks the same;
  // only the first takes its dims from each run.
  const bool left_open =
      unresolved == nullptr || std::binary_search(unresolved->begin(), unresolved->end(), id, [](ir::ValueId a, ir::ValueId b) {
        return a.value < b.value;
      });
  if (is_undeclared_shape_candidate(plan.graph, id) && left_open) plan.undeclared_shapes.insert(id);
  // Its element type is then the loader's placeholder too; the first run
  // that infers it settles it.
  if (unresolved != nullptr && left_open && !plan.graph.has_declared_dtype(id) && !plan.graph.initializers.contains(id) &&
      std::find(plan.graph.inputs.begin(), plan.graph.inputs.end(), id) == plan.graph.inputs.end())
    plan.unsettled_types.insert(id);
  plan.declared_types.try_emplace(id, v.dtype);
}

void declare_values(ExecutorPlan& plan, std::span<const ir::NodeId> order, const std::vector<ir::ValueId>* unresolved) {
  for (ir::ValueId in : plan.graph.inputs) declare(plan, in, unresolved);
  for (ir::NodeId n : order)
    for (ir::ValueId out : plan.graph.node(n).outputs) declare(plan, out, unresolved);
  plan.has_symbols = !plan.undeclared_shapes.empty() || std::any_of(plan.declared_shapes.begin(), plan.declared_shapes.end(), [](const auto& e) {
    return std::any_of(e.second.begin(), e.second.end(), [](const ir::Dim& d) { return d.is_symbolic(); });
  });
  plan.planned_values.clear();
  for (const auto& [id, _] : plan.declared_shapes) plan.planned_values.push_back(id);
}

void collect_value_sets(ExecutorPlan& plan, std::span<const ir::NodeId> order) {
  for (ir::NodeId n : order) {
    const ir::Node& node = plan.graph.node(n);
    if (produces_sequence(node)) plan.sequence_values.insert(node.outputs.begin(), node.outputs.end());
    if (is_control_flow_op(node.op_type, node.domain))
      plan.control_flow_outputs.insert(node.outputs.begin(), node.outputs.end());
  }
}

PlanStep make_step(const ExecutorPlan& plan, ir::NodeId id, const LazyWeightValues& lazy, bool dovra_key) {
  const ir::Node& node = plan.graph.node(id);
  PlanStep step;
  step.node = id;
  step.inputs = node.inputs;
  while (!step.inputs.empty() && !step.inputs.back()) step.inputs.pop_back();
  step.outputs = node.outputs;
  step.input_types = input_element_types(step.inputs, plan.declared_types);
  step.output_types = output_element_types(step.outputs, plan.declared_types);
  if (dovra_key && is_weight_consumer(node))
    for (const auto& in : step.inputs)
      if (in && lazy.contains(*in) &&
          std::find(step.weight_handle_inputs.begin(), step.weight_handle_inputs.end(), *in) ==
              step.weight_handle_inputs.end())
        step.weight_handle_inputs.push_back(*in);
  return step;
}

void fill_release_facts(ExecutorPlan& plan) {
  auto reads = subgraph_reads(plan.graph);
  LastUseTable last_use;
  for (size_t i = 0; i < plan.steps.size(); ++i) {
    for (const auto& in : plan.steps[i].inputs)
      if (in) last_use[*in] = i;
    if (auto it = reads.find(plan.steps[i].node); it != reads.end())
      for (ir::ValueId v : it->second) last_use[v] = i;
  }
  KeepSet keep(plan.graph.outputs.begin(), plan.graph.outputs.end());
  for (size_t i = 0; i < plan.steps.size(); ++i) {
    PlanStep& step = plan.steps[i];
    step.last_use = release_after_use_flags(step.inputs, i, last_use, keep);
    step.release_after_step = release_list(plan.graph, step.inputs, i, last_use, keep);
  }
}

}  // namespace

memory::SubgraphReads subgraph_reads(const ir::Graph& g) {
  memory::SubgraphReads reads;
  if (g.subgraphs.empty()) return reads;
  auto index = memory::index_named_values_borrowed(g.values.slots());
  for (const auto& [key, body] : g.subgraphs)
    for (const std::string& name : ir::captured_names(body))
      if (auto it = index.find(name); it != index.end()) reads[key.first].push_back(it->second);
  return reads;
}

bool is_undeclared_shape_candidate(const ir::Graph& graph, ir::ValueId id) {
  return !graph.has_declared_shape(id) && graph.value(id).shape.empty() && !graph.initializers.contains(id);
}

PlanDerivationCounts derive_execution_plan(ExecutorPlan& plan, const ep::ExecutionProvider& provider,
                                           std::span<const ir::NodeId> order,
                                           const LazyWeightValues& lazy, const std::vector<ir::ValueId>* unresolved) {
  declare_values(plan, order, unresolved);
  collect_value_sets(plan, order);
  plan.sized_values.clear();
  for (ir::ValueId id : plan.planned_values) {
    if (plan.graph.initializers.contains(id) || plan.sequence_values.contains(id)) continue;
    bool input = std::find(plan.graph.inputs.begin(), plan.graph.inputs.end(), id) != plan.graph.inputs.end();
    plan.sized_values.push_back({id, input});
  }
  bool dovra_key = provider.feature_keys().contains("dovra");
  PlanDerivationCounts counts;
  plan.steps.clear();
  for (ir::NodeId n : order) {
    if (is_epcontext(plan.graph.node(n))) {
      ++counts.skipped_epcontext_nodes;
      continue;
    }
    plan.steps.push_back(make_step(plan, n, lazy, dovra_key));
  }
  fill_release_facts(plan);
  plan.frames.assign(plan.steps.size(), StepFrame{});
  plan.settled_compile.reset();
  counts.topological_nodes = order.size();
  counts.plan_len = plan.steps.size();
  counts.values = plan.graph.values.len();
  counts.inputs = plan.graph.inputs.size();
  counts.outputs = plan.graph.outputs.size();
  counts.has_symbols = plan.has_symbols;
  return counts;
}

}  // namespace dovra::session
