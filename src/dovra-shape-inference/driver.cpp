#include "dovra-shape-inference/driver.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "dovra-shape-inference/body_seeding.hpp"
#include "dovra-shape-inference/dim_import.hpp"
#include "dovra-shape-inference/scope.hpp"

namespace dovra::shape_inference {
namespace {

using support::err;
using support::Result;
using DeclaredShapes = std::unordered_map<ValueId, std::vector<ir::Dim>>;

// The tables of one graph level while its nodes are walked.
struct LevelTables {
  TypeMap types;
  KnownValueMap values;
  ContainerMap containers;
};

// The subgraph attributes of one node, by attribute name ascending (the
// table is ordered by (node, name)).
std::vector<std::string> subgraph_attributes(const ir::Graph& g, ir::NodeId node) {
  std::vector<std::string> out;
  for (auto it = g.subgraphs.lower_bound({node, std::string()}); it != g.subgraphs.end() && it->first.first == node;
       ++it)
    out.push_back(it->first.second);
  return out;
}

size_t count_subgraph_owners(const ir::Graph& g) {
  size_t n = 0;
  std::optional<ir::NodeId> last;
  for (const auto& [key, sub] : g.subgraphs) {
    if (key.first != last && g.try_node(key.first)) ++n;
    last = key.first;
  }
  return n;
}

void record_outputs(const ir::Node& node, std::vector<InferredValue>& outputs, LevelTables& t) {
  const size_t n = std::min(node.outputs.size(), outputs.size());
  for (size_t i = 0; i < n; ++i) {
    const ValueId id = node.outputs[i];
    InferredValue& out = outputs[i];
    if (out.tensor && out.tensor->shape) t.types.insert_or_assign(id, std::move(*out.tensor));
    if (out.value && out.value->values.size() <= kMaxKnownElements) t.values.insert_or_assign(id, std::move(*out.value));
    if (out.container) t.containers.insert_or_assign(id, std::move(*out.container));
  }
}

// Reconciles an inferred graph output with its declared shape. Lenient: the
// inferred rank and constants win, declared static extents fill symbolic
// ones. Strict: a rank or constant disagreement is an error.
Result<void, InferError> reconcile_output(ValueId id, Shape& inferred, const std::vector<ir::Dim>& declared,
                                          bool strict) {
  if (inferred.size() != declared.size()) {
    if (strict) return err(InferError::RankConflict{id, inferred.size(), declared.size()});
    return support::ok;
  }
  for (size_t axis = 0; axis < inferred.size(); ++axis) {
    auto n = declared[axis].static_extent();
    if (!n) continue;
    if (auto c = inferred[axis].as_constant()) {
      if (strict && static_cast<uint64_t>(*c) != *n)
        return err(InferError::ShapeConflict{id, axis, *c, static_cast<int64_t>(*n)});
      continue;
    }
    inferred[axis] = DimExpr::constant(static_cast<int64_t>(*n));
  }
  return support::ok;
}

void write_symbol_tables(ir::Graph& g, const InferenceState& state) {
  for (SymbolId s : state.symbols()) {
    if (g.symbol_constraints.contains(s)) continue;
    ir::SymbolConstraints c;
    c.id = s;
    g.symbol_constraints.emplace(s, std::move(c));
  }
  g.symbol_unifications = state.unifications();
  auto derivations = state.derivations();
  std::sort(derivations.begin(), derivations.end());
  derivations.erase(std::unique(derivations.begin(), derivations.end()), derivations.end());
  g.symbol_derivations = std::move(derivations);
  g.symbol_opaque = state.opaque();
  g.inference_symbol_floor = state.floor();
}

// The walk of one level with everything it carries between nodes.
class LevelRun {
 public:
  LevelRun(const ShapeInferenceRegistry& registry, ir::Graph& graph, const OpsetImports& opsets,
           const ContainerMap& containers)
      : registry_(registry), graph_(graph), opsets_(opsets), state_(symbol_floor(graph, containers)) {
    tables_.containers = containers;
  }

  Result<ShapeInferenceReport, InferError> run(const ScopeMap& enclosing, bool strict_outputs);

 private:
  Result<void, InferError> infer_one(const ir::Node& node);
  Result<SubgraphReports, InferError> infer_subgraphs(const ir::Node& node, const std::vector<std::string>& attrs);
  void refresh_scope_view();

  const ShapeInferenceRegistry& registry_;
  ir::Graph& graph_;
  const OpsetImports& opsets_;
  InferenceState state_;
  LevelTables tables_;
  ScopeMap own_scope_;               // what this level inherited
  std::optional<ScopeMap> scope_view_;  // handed to subgraphs, built on first need
  std::vector<ValueId> produced_;    // outputs since the view was last refreshed
  size_t owners_ahead_ = 0;          // nodes with subgraphs not yet reached
};

Result<ShapeInferenceReport, InferError> LevelRun::run(const ScopeMap& enclosing, bool strict_outputs) {
  InheritedScope inherited = inherit_scope(graph_, enclosing, state_);
  own_scope_ = std::move(inherited.scope);
  auto order = graph_.topological_order();
  if (!order) return err(InferError::CycleDetected{});
  seed_from_graph(graph_, tables_.types, tables_.values);
  seed_free_values(graph_, own_scope_, tables_.types, tables_.values, tables_.containers);
  DeclaredShapes declared;
  value_shapes_into_table(graph_, graph_.outputs, declared);
  owners_ahead_ = count_subgraph_owners(graph_);

  // Nodes are never added or removed during the walk, so references into
  // the node arena stay valid while subgraphs and values are updated.
  for (ir::NodeId id : *order) DOVRA_TRY(infer_one(graph_.node(id)));

  for (auto& [id, dims] : declared)
    if (auto it = tables_.types.find(id); it != tables_.types.end())
      DOVRA_TRY(reconcile_output(id, *it->second.shape, dims, strict_outputs));

  ShapeInferenceReport report;
  report.updated = write_back_types(tables_.types, graph_, state_);
  write_symbol_tables(graph_, state_);
  report.unresolved = live_values_without_entry(graph_, tables_.types);
  report.container_types = std::move(tables_.containers);
  report.live_values = graph_.values.len();
  report.fresh_symbols = state_.symbols().size();
  report.symbol_map = std::move(inherited.symbols);
  return report;
}

Result<void, InferError> LevelRun::infer_one(const ir::Node& node) {
  const std::vector<std::string> attrs = subgraph_attributes(graph_, node.id);
  if (!attrs.empty()) {
    SubgraphReports reports = DOVRA_TRY(infer_subgraphs(node, attrs));
    --owners_ahead_;
    auto outcome = DOVRA_TRY(infer_control_flow(graph_, node, reports, tables_.types, tables_.values,
                                                tables_.containers, state_, owners_ahead_ > 0, produced_,
                                                node_opset_version(node, opsets_)));
    if (outcome == ControlFlowOutcome::Handled) return support::ok;
  }
  auto inputs = gather_input_records(node.inputs, tables_.types, tables_.values, tables_.containers);
  auto outputs = DOVRA_TRY(infer_node(registry_, node, opsets_, std::move(inputs), false, state_));
  record_outputs(node, outputs, tables_);
  if (owners_ahead_ > 0) produced_.insert(produced_.end(), node.outputs.begin(), node.outputs.end());
  return support::ok;
}

// The enclosing view of this level's subgraphs: what this level inherited,
// its inputs and initializers, and every value inferred so far. Later
// refreshes add only what was produced since.
void LevelRun::refresh_scope_view() {
  if (!scope_view_) {
    scope_view_ = own_scope_;
    std::unordered_set<ValueId> inputs(graph_.inputs.begin(), graph_.inputs.end());
    const auto visible = live_values_where(graph_, inputs, graph_.initializers);
    capture_scope(graph_, tables_.types, tables_.values, tables_.containers, visible, *scope_view_, state_);
  }
  capture_inferred_scope(graph_, tables_.types, tables_.values, tables_.containers, produced_, *scope_view_,
                         state_);
  produced_.clear();
}

Result<SubgraphReports, InferError> LevelRun::infer_subgraphs(const ir::Node& node,
                                                               const std::vector<std::string>& attrs) {
  refresh_scope_view();
  const uint64_t opset = node_opset_version(node, opsets_);
  SubgraphReports reports;
  for (const std::string& attr : attrs) {
    auto it = graph_.subgraphs.find({node.id, attr});
    if (it == graph_.subgraphs.end())
      return err(InferError::Invalid{node.op_type, fmt::format("subgraph attribute `{}` disappeared", attr)});
    ir::Graph& body = it->second;
    seed_body_inputs(node, attr, body, opset, tables_.types, tables_.containers, state_);
    ContainerMap seeded = seed_body_containers(node, attr, body, opset, tables_.containers);
    auto report = DOVRA_TRY(infer_nodes_in_order(registry_, body, opsets_, *scope_view_, seeded));
    reports.insert_or_assign(attr, std::move(report));
  }
  return reports;
}

}  // namespace

Result<ShapeInferenceReport, InferError> infer_graph_shapes(const ShapeInferenceRegistry& registry, ir::Graph& graph,
                                                            const OpsetImports& opsets, bool strict_outputs) {
  return infer_nodes_in_order(registry, graph, opsets, ScopeMap{}, ContainerMap{}, strict_outputs);
}

Result<ShapeInferenceReport, InferError> infer_nodes_in_order(const ShapeInferenceRegistry& registry, ir::Graph& graph,
                                                              const OpsetImports& opsets, const ScopeMap& enclosing,
                                                              const ContainerMap& containers, bool strict_outputs) {
  return LevelRun(registry, graph, opsets, containers).run(enclosing, strict_outputs);
}

}  // namespace dovra::shape_inference
