#include "dovra-session/executor/plan/plan_derivation.hpp"

#include <algorithm>

#include "dovra-memory/value_index.hpp"
#include "dovra-session/executor/plan/node_facts.hpp"
#include "dovra-session/executor/plan/node_kinds.hpp"

namespace dovra::session {

namespace {

// `unresolved`: what shape inference left without a shape, ascending; null
// when unknown, which counts every candidate as unresolved.
void declare(Executor& ex, ir::ValueId id, const std::vector<ir::ValueId>* unresolved) {
  const ir::Value& v = ex.plan.graph.value(id);
  ex.plan.declared_shapes.try_emplace(id, v.shape);
  // A value inference could not type keeps the empty shape it was created
  // with, and an inferred scalar the model never declared looks the same;
  // only the first takes its dims from each run.
  const bool left_open =
      unresolved == nullptr || std::binary_search(unresolved->begin(), unresolved->end(), id, [](ir::ValueId a, ir::ValueId b) {
        return a.value < b.value;
      });
  if (is_undeclared_shape_candidate(ex.plan.graph, id) && left_open) ex.plan.undeclared_shapes.insert(id);
  // Its element type is then the loader's placeholder too; the first run
  // that infers it settles it.
  if (unresolved != nullptr && left_open && !ex.plan.graph.has_declared_dtype(id) && !ex.plan.graph.initializers.contains(id) &&
      std::find(ex.plan.graph.inputs.begin(), ex.plan.graph.inputs.end(), id) == ex.plan.graph.inputs.end())
    ex.plan.unsettled_types.insert(id);
  ex.plan.declared_types.try_emplace(id, v.dtype);
}

void declare_values(Executor& ex, std::span<const ir::NodeId> order, const std::vector<ir::ValueId>* unresolved) {
  for (ir::ValueId in : ex.plan.graph.inputs) declare(ex, in, unresolved);
  for (ir::NodeId n : order)
    for (ir::ValueId out : ex.plan.graph.node(n).outputs) declare(ex, out, unresolved);
  ex.plan.has_symbols = !ex.plan.undeclared_shapes.empty() || std::any_of(ex.plan.declared_shapes.begin(), ex.plan.declared_shapes.end(), [](const auto& e) {
    return std::any_of(e.second.begin(), e.second.end(), [](const ir::Dim& d) { return d.is_symbolic(); });
  });
  ex.plan.planned_values.clear();
  for (const auto& [id, _] : ex.plan.declared_shapes) ex.plan.planned_values.push_back(id);
}

void collect_value_sets(Executor& ex, std::span<const ir::NodeId> order) {
  for (ir::NodeId n : order) {
    const ir::Node& node = ex.plan.graph.node(n);
    if (produces_sequence(node)) ex.plan.sequence_values.insert(node.outputs.begin(), node.outputs.end());
    if (is_control_flow_op(node.op_type, node.domain))
      ex.plan.control_flow_outputs.insert(node.outputs.begin(), node.outputs.end());
  }
}

PlanStep make_step(const Executor& ex, ir::NodeId id, const LazyWeightValues& lazy, bool dovra_key) {
  const ir::Node& node = ex.plan.graph.node(id);
  PlanStep step;
  step.node = id;
  step.inputs = node.inputs;
  while (!step.inputs.empty() && !step.inputs.back()) step.inputs.pop_back();
  step.outputs = node.outputs;
  step.input_types = input_element_types(step.inputs, ex.plan.declared_types);
  step.output_types = output_element_types(step.outputs, ex.plan.declared_types);
  if (dovra_key && is_weight_consumer(node))
    for (const auto& in : step.inputs)
      if (in && lazy.contains(*in) &&
          std::find(step.weight_handle_inputs.begin(), step.weight_handle_inputs.end(), *in) ==
              step.weight_handle_inputs.end())
        step.weight_handle_inputs.push_back(*in);
  return step;
}

void fill_release_facts(Executor& ex) {
  auto reads = subgraph_reads(ex.plan.graph);
  LastUseTable last_use;
  for (size_t i = 0; i < ex.plan.steps.size(); ++i) {
    for (const auto& in : ex.plan.steps[i].inputs)
      if (in) last_use[*in] = i;
    if (auto it = reads.find(ex.plan.steps[i].node); it != reads.end())
      for (ir::ValueId v : it->second) last_use[v] = i;
  }
  KeepSet keep(ex.plan.graph.outputs.begin(), ex.plan.graph.outputs.end());
  for (size_t i = 0; i < ex.plan.steps.size(); ++i) {
    PlanStep& step = ex.plan.steps[i];
    step.last_use = release_after_use_flags(step.inputs, i, last_use, keep);
    step.release_after_step = release_list(ex.plan.graph, step.inputs, i, last_use, keep);
  }
}

}  // namespace

std::unordered_set<std::string> subgraph_free_names(const ir::Graph& body) {
  std::unordered_set<std::string> defined, free;
  body.values.for_each([&](const ir::Value& v) {
    if (!v.name) return;
    if (v.producer || v.is_graph_input || body.initializers.contains(v.id)) defined.insert(*v.name);
  });
  body.values.for_each([&](const ir::Value& v) {
    // A branch that hands an outer value straight out as its output reads
    // it as much as a node of the body does.
    if (v.name && !defined.contains(*v.name) && (!v.consumers.empty() || v.is_graph_output))
      free.insert(*v.name);
  });
  for (const auto& [_, nested] : body.subgraphs)
    for (const std::string& name : subgraph_free_names(nested))
      if (!defined.contains(name)) free.insert(name);
  return free;
}

memory::SubgraphReads subgraph_reads(const ir::Graph& g) {
  memory::SubgraphReads reads;
  if (g.subgraphs.empty()) return reads;
  auto index = memory::index_named_values_borrowed(g.values.slots());
  for (const auto& [key, body] : g.subgraphs)
    for (const std::string& name : subgraph_free_names(body))
      if (auto it = index.find(name); it != index.end()) reads[key.first].push_back(it->second);
  return reads;
}

bool is_undeclared_shape_candidate(const ir::Graph& graph, ir::ValueId id) {
  return !graph.has_declared_shape(id) && graph.value(id).shape.empty() && !graph.initializers.contains(id);
}

PlanDerivationCounts derive_execution_plan(Executor& ex, std::span<const ir::NodeId> order,
                                           const LazyWeightValues& lazy, const std::vector<ir::ValueId>* unresolved) {
  declare_values(ex, order, unresolved);
  collect_value_sets(ex, order);
  ex.plan.sized_values.clear();
  for (ir::ValueId id : ex.plan.planned_values) {
    if (ex.plan.graph.initializers.contains(id) || ex.plan.sequence_values.contains(id)) continue;
    bool input = std::find(ex.plan.graph.inputs.begin(), ex.plan.graph.inputs.end(), id) != ex.plan.graph.inputs.end();
    ex.plan.sized_values.push_back({id, input});
  }
  bool dovra_key = ex.identity.provider->feature_keys().contains("dovra");
  PlanDerivationCounts counts;
  ex.plan.steps.clear();
  for (ir::NodeId n : order) {
    if (is_epcontext(ex.plan.graph.node(n))) {
      ++counts.skipped_epcontext_nodes;
      continue;
    }
    ex.plan.steps.push_back(make_step(ex, n, lazy, dovra_key));
  }
  fill_release_facts(ex);
  ex.plan.frames.assign(ex.plan.steps.size(), StepFrame{});
  ex.plan.settled_compile.reset();
  counts.topological_nodes = order.size();
  counts.plan_len = ex.plan.steps.size();
  counts.values = ex.plan.graph.values.len();
  counts.inputs = ex.plan.graph.inputs.size();
  counts.outputs = ex.plan.graph.outputs.size();
  counts.has_symbols = ex.plan.has_symbols;
  return counts;
}

}  // namespace dovra::session
