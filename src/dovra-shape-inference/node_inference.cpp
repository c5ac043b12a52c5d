// One node's handler call, and the small per-level rules around the walk.
#include <algorithm>

#include "dovra-shape-inference/driver.hpp"

namespace dovra::shape_inference {
namespace {

void max_symbol_in(const InferredType& t, uint64_t& max_plus_one) {
  if (const TensorType* x = t.as_tensor()) {
    if (!x->shape) return;
    for (const DimExpr& d : *x->shape)
      for (const Term& term : d.terms())
        for (SymbolId s : term.monomial) max_plus_one = std::max<uint64_t>(max_plus_one, uint64_t{s.value} + 1);
  } else if (auto* s = t.as_sequence()) {
    max_symbol_in(*s->element, max_plus_one);
  } else if (auto* o = t.as_optional()) {
    max_symbol_in(*o->element, max_plus_one);
  } else {
    max_symbol_in(*t.as_map()->value, max_plus_one);
  }
}

}  // namespace

uint64_t node_opset_version(const ir::Node& node, const OpsetImports& opsets) {
  if (node.version && *node.version >= 1 && *node.version <= 1000) return static_cast<uint64_t>(*node.version);
  auto it = opsets.find(node.domain);
  return it != opsets.end() ? it->second : 1;
}

uint64_t symbol_floor(const ir::Graph& graph, const ContainerMap& containers) {
  uint64_t m = kInferenceSymbolBase - 1;
  if (!graph.symbol_constraints.empty()) m = std::max<uint64_t>(m, graph.symbol_constraints.rbegin()->first.value);
  graph.values.for_each([&m](const ir::Value& v) {
    for (const ir::Dim& d : v.shape)
      if (auto s = d.symbol()) m = std::max<uint64_t>(m, s->value);
  });
  uint64_t floor = m + 1;
  for (const auto& [id, t] : containers) max_symbol_in(t, floor);
  return floor;
}

support::Result<std::vector<InferredValue>, InferError> infer_node(const ShapeInferenceRegistry& registry,
                                                                   const ir::Node& node, const OpsetImports& opsets,
                                                                   std::vector<InferredValue> inputs, bool strict,
                                                                   InferenceState& state) {
  const ShapeHandler handler = registry.lookup(node.domain, node.op_type, node_opset_version(node, opsets));
  if (!handler) return std::vector<InferredValue>(node.outputs.size());
  InferContext ctx(node, std::move(inputs), node.outputs.size(), opsets, state, strict);
  DOVRA_TRY(handler(ctx));
  // A handler that ran out of symbol ids was handed a placeholder instead of
  // a new symbol; its result may equate dimensions that differ, so refuse it.
  if (state.exhausted())
    return support::err(InferError::Invalid{
        node.op_type, "symbol ids are exhausted: no new symbolic dimension can be created for this graph"});
  return std::move(ctx.outputs);
}

}  // namespace dovra::shape_inference
