#include "dovra-shape-inference/control_flow.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "dovra-shape-inference/container_types.hpp"
#include "dovra-shape-inference/dim_import.hpp"
#include "dovra-shape-inference/driver.hpp"

namespace dovra::shape_inference {
namespace {

using support::err;
using support::Result;
using Entries = std::vector<OutputTypeEntry>;

// One subgraph attribute of the node with the result of its run.
struct Body {
  const ir::Graph& graph;
  const ShapeInferenceReport& report;
  std::unordered_set<ValueId> settled;
  SymbolSet input_symbols;

  Body(const ir::Graph& g, const ShapeInferenceReport& r)
      : graph(g), report(r), settled(r.updated.begin(), r.updated.end()), input_symbols(input_symbol_set(g)) {}

  const InferredType* container(ValueId id) const {
    auto it = report.container_types.find(id);
    return it == report.container_types.end() ? nullptr : &it->second;
  }
  // Body output i, when the body has that many outputs.
  std::optional<ValueId> output(size_t i) const {
    return i < graph.outputs.size() ? std::optional(graph.outputs[i]) : std::nullopt;
  }
  OutputTypeEntry value_type(ValueId id, InferenceState& state) const {
    return subgraph_value_type(graph, id, settled, input_symbols, state);
  }
};

std::optional<Body> find_body(const ir::Graph& g, const ir::Node& node, const SubgraphReports& reports,
                              const std::string& attr) {
  auto sub = g.subgraphs.find({node.id, attr});
  auto report = reports.find(attr);
  if (sub == g.subgraphs.end() || report == reports.end()) return std::nullopt;
  return std::optional<Body>(std::in_place, sub->second, report->second);
}

OutputTypeEntry container_entry(InferredType t) { return {OutputTypeEntry::Container{std::move(t)}}; }

// A settled tensor with `extra` inserted at `at`; other answers unchanged.
OutputTypeEntry stacked(OutputTypeEntry e, std::optional<size_t> at, const DimExpr& extra) {
  auto* typed = std::get_if<OutputTypeEntry::Typed>(&e.v);
  if (!typed) return e;
  if (at) typed->shape.insert(typed->shape.begin() + static_cast<ptrdiff_t>(*at), extra);
  return output_type_entry(typed->dtype, std::move(typed->shape));
}

// ---- If ---------------------------------------------------------------------

Result<OutputTypeEntry, InferError> if_tensor_entry(const Body& then_b, const Body& else_b, ValueId t, ValueId e,
                                                    InferenceState& state) {
  const ir::Value* tv = then_b.settled.contains(t) ? then_b.graph.try_value(t) : nullptr;
  const ir::Value* ev = else_b.settled.contains(e) ? else_b.graph.try_value(e) : nullptr;
  if (!tv || !ev) return OutputTypeEntry{OutputTypeEntry::Unknown{}};
  if (tv->dtype != ev->dtype)
    return err(InferError::Invalid{"If", fmt::format("branch output element types differ: {} != {}",
                                                     ir::data_type_name(tv->dtype), ir::data_type_name(ev->dtype))});
  if (tv->shape.size() != ev->shape.size()) return OutputTypeEntry{OutputTypeEntry::DtypeOnly{tv->dtype}};
  return OutputTypeEntry{OutputTypeEntry::Typed{
      merge_branch_dims(state, tv->shape, ev->shape, then_b.report.symbol_map, else_b.report.symbol_map),
      tv->dtype}};
}

Result<Entries, InferError> if_entries(const ir::Node& node, const Body& then_b, const Body& else_b,
                                       InferenceState& state) {
  const size_t n = std::min({node.outputs.size(), then_b.graph.outputs.size(), else_b.graph.outputs.size()});
  Entries out;
  for (size_t i = 0; i < n; ++i) {
    const ValueId t = then_b.graph.outputs[i], e = else_b.graph.outputs[i];
    const InferredType* tc = then_b.container(t);
    const InferredType* ec = else_b.container(e);
    if (!tc && !ec) {
      out.push_back(DOVRA_TRY(if_tensor_entry(then_b, else_b, t, e, state)));
      continue;
    }
    if (!tc || !ec)
      return err(InferError::Invalid{"If", "one branch produces a container output while the other produces a tensor"});
    // Each branch's symbols mean something only through its own symbol map,
    // so both sides are carried out before they are compared: equal ids from
    // two different runs are not the same extent.
    InferredType a = map_type_to_outer(*tc, then_b.report.symbol_map, state);
    InferredType b = map_type_to_outer(*ec, else_b.report.symbol_map, state);
    out.push_back(container_entry(DOVRA_TRY(merge_inferred_types(state, "If", a, b))));
  }
  return out;
}

// ---- Loop, Scan, SequenceMap ------------------------------------------------

Entries loop_entries(const ir::Node& node, const Body& body, InferenceState& state) {
  const size_t k = body.graph.inputs.size();
  const size_t carried = k >= 2 ? k - 2 : 0;
  // The iteration count; a known trip count is not read, since the
  // condition may end the loop earlier.
  const DimExpr l = state.fresh_symbol();
  Entries out;
  for (size_t i = 0; i < node.outputs.size(); ++i) {
    const auto b = body.output(i + 1);  // body output 0 is the condition
    if (!b) {
      out.push_back({OutputTypeEntry::Unknown{}});
    } else if (const InferredType* c = body.container(*b); c && i < carried) {
      out.push_back(container_entry(map_type_to_outer(*c, body.report.symbol_map, state)));
    } else {
      out.push_back(stacked(body.value_type(*b, state), i < carried ? std::nullopt : std::optional<size_t>(0), l));
    }
  }
  return out;
}

const std::vector<int64_t>* ints_attr(const ir::Node& node, std::string_view name) {
  const ir::AttributeValue* a = node.attribute(name);
  return a ? a->as_ints() : nullptr;
}

// The scan length: the first scan input's extent along its scan axis when
// that is known, a fresh symbol otherwise.
DimExpr scan_length(const ir::Node& node, size_t first_scan_input, const TypeMap& types, InferenceState& state) {
  const auto slot = first_scan_input < node.inputs.size() ? node.inputs[first_scan_input] : std::nullopt;
  auto it = slot ? types.find(*slot) : types.end();
  if (it == types.end()) return state.fresh_symbol();
  const Shape& shape = *it->second.shape;
  const auto* axes = ints_attr(node, "scan_input_axes");
  const __int128 r = static_cast<__int128>(shape.size());
  __int128 a = axes && !axes->empty() ? axes->front() : 0;
  if (a < 0) a += r;
  return a >= 0 && a < r ? shape[static_cast<size_t>(a)] : state.fresh_symbol();
}

// Where a scan output's slices are stacked; an axis out of range means 0.
size_t scan_output_position(const std::vector<int64_t>* axes, size_t j, size_t rank) {
  const __int128 r = static_cast<__int128>(rank);
  __int128 p = axes && j < axes->size() ? (*axes)[j] : 0;
  if (p < 0) p += r + 1;
  return p >= 0 && p <= r ? static_cast<size_t>(p) : 0;
}

std::optional<Entries> scan_entries(const ir::Node& node, const Body& body, const TypeMap& types,
                                    InferenceState& state) {
  const ir::AttributeValue* attr = node.attribute("num_scan_inputs");
  const int64_t* scan_inputs = attr ? attr->as_int() : nullptr;
  const size_t k = body.graph.inputs.size();
  if (!scan_inputs || *scan_inputs < 0 || static_cast<uint64_t>(*scan_inputs) > k) return std::nullopt;
  const size_t states = k - static_cast<size_t>(*scan_inputs);
  const DimExpr l = scan_length(node, states, types, state);
  const auto* out_axes = ints_attr(node, "scan_output_axes");
  Entries out;
  for (size_t i = 0; i < node.outputs.size(); ++i) {
    const auto b = body.output(i);
    if (!b) {
      out.push_back({OutputTypeEntry::Unknown{}});
    } else if (const InferredType* c = body.container(*b); c && i < states) {
      out.push_back(container_entry(map_type_to_outer(*c, body.report.symbol_map, state)));
    } else {
      OutputTypeEntry e = body.value_type(*b, state);
      std::optional<size_t> at;
      if (auto* t = std::get_if<OutputTypeEntry::Typed>(&e.v); t && i >= states)
        at = scan_output_position(out_axes, i - states, t->shape.size());
      out.push_back(stacked(std::move(e), at, l));
    }
  }
  return out;
}

Entries sequence_map_entries(const ir::Node& node, const Body& body, InferenceState& state) {
  Entries out;
  for (size_t i = 0; i < node.outputs.size(); ++i) {
    const auto b = body.output(i);
    if (!b) {
      out.push_back({OutputTypeEntry::Unknown{}});
      continue;
    }
    if (const InferredType* c = body.container(*b)) {
      out.push_back(container_entry(InferredType::sequence(map_type_to_outer(*c, body.report.symbol_map, state))));
      continue;
    }
    OutputTypeEntry e = body.value_type(*b, state);
    if (auto* t = std::get_if<OutputTypeEntry::Typed>(&e.v))
      e = container_entry(sequence_of(TensorType{t->dtype, std::move(t->shape)}));
    else if (auto* d = std::get_if<OutputTypeEntry::DtypeOnly>(&e.v))
      e = container_entry(sequence_of(TensorType{d->dtype, std::nullopt}));
    out.push_back(std::move(e));
  }
  return out;
}

// ---- applying ---------------------------------------------------------------

void apply_entry(ir::Graph& g, ValueId id, OutputTypeEntry entry, TypeMap& types, KnownValueMap& values,
                 ContainerMap& containers) {
  if (auto* c = std::get_if<OutputTypeEntry::Container>(&entry.v)) {
    types.erase(id);
    values.erase(id);
    containers.insert_or_assign(id, std::move(c->type));
  } else if (auto* t = std::get_if<OutputTypeEntry::Typed>(&entry.v)) {
    types.insert_or_assign(id, TensorType{t->dtype, std::move(t->shape)});
  } else if (auto* d = std::get_if<OutputTypeEntry::DtypeOnly>(&entry.v)) {
    types.erase(id);
    values.erase(id);
    if (!g.try_value(id)) return;
    g.value_mut(id).dtype = d->dtype;
    g.clear_dtype_unknown(id);
    g.mark_shape_unknown(id);
  }
}

// The rule for the node; none when the node has no such rule, an empty list
// when its bodies or their results are missing (handled, nothing written).
Result<std::optional<Entries>, InferError> rule_entries(const ir::Graph& g, const ir::Node& node,
                                                        const SubgraphReports& reports, const TypeMap& types,
                                                        InferenceState& state, uint64_t opset) {
  const std::string& op = node.op_type;
  if (op == "If") {
    auto then_b = find_body(g, node, reports, "then_branch");
    auto else_b = find_body(g, node, reports, "else_branch");
    if (!then_b || !else_b) return std::optional(Entries{});
    return std::optional(DOVRA_TRY(if_entries(node, *then_b, *else_b, state)));
  }
  const bool body_rule = op == "Loop" || op == "SequenceMap" || (op == "Scan" && opset >= 9);
  if (!body_rule) return std::optional<Entries>();
  auto body = find_body(g, node, reports, "body");
  if (!body) return std::optional(Entries{});
  if (op == "Loop") return std::optional(loop_entries(node, *body, state));
  if (op == "SequenceMap") return std::optional(sequence_map_entries(node, *body, state));
  return std::optional(scan_entries(node, *body, types, state).value_or(Entries{}));
}

}  // namespace

Result<ControlFlowOutcome, InferError> infer_control_flow(ir::Graph& g, const ir::Node& node,
                                                          const SubgraphReports& reports, TypeMap& types,
                                                          KnownValueMap& values, ContainerMap& containers,
                                                          InferenceState& state, bool record_outputs,
                                                          std::vector<ValueId>& inferred, uint64_t opset) {
  // "ai.onnx" is not folded here: only the empty domain's operators qualify.
  if (!node.domain.empty()) return ControlFlowOutcome::NotHandled;
  std::optional<Entries> entries = DOVRA_TRY(rule_entries(g, node, reports, types, state, opset));
  if (!entries) return ControlFlowOutcome::NotHandled;
  // Out of symbol ids, a placeholder stood in for a fresh symbol and could
  // equate extents that differ: refuse rather than write it.
  if (state.exhausted())
    return err(InferError::Invalid{
        node.op_type, "symbol ids are exhausted: no new symbolic dimension can be created for this graph"});
  for (size_t k = 0; k < entries->size() && k < node.outputs.size(); ++k)
    apply_entry(g, node.outputs[k], std::move((*entries)[k]), types, values, containers);
  if (record_outputs) inferred.insert(inferred.end(), node.outputs.begin(), node.outputs.end());
  return ControlFlowOutcome::Handled;
}

OutputTypeEntry subgraph_value_type(const ir::Graph& sub, ValueId id, const std::unordered_set<ValueId>& settled,
                                    const SymbolSet& input_symbols, InferenceState& state) {
  const ir::Value* v = sub.try_value(id);
  if (!v) return {OutputTypeEntry::Unknown{}};
  if (!settled.contains(id))
    return sub.has_declared_dtype(id) ? OutputTypeEntry{OutputTypeEntry::DtypeOnly{v->dtype}}
                                      : OutputTypeEntry{OutputTypeEntry::Unknown{}};
  // Only symbols seeded from the enclosing scope keep their meaning outside
  // the body; an extent beyond the signed range is not a constant either.
  return {OutputTypeEntry::Typed{import_graph_dims(state, input_symbols, v->shape), v->dtype}};
}

DimExpr map_dim_to_outer(const DimExpr& e, const SymbolMap& symbols, InferenceState& state) {
  if (e.is_constant()) return e;
  if (auto s = e.as_symbol()) {
    if (auto it = symbols.find(*s); it != symbols.end()) return DimExpr::symbol(it->second);
  }
  return state.fresh_symbol();
}

InferredType map_type_to_outer(const InferredType& t, const SymbolMap& symbols, InferenceState& state) {
  if (const TensorType* x = t.as_tensor()) {
    TensorType r{x->dtype, std::nullopt};
    if (x->shape) {
      r.shape.emplace();
      for (const DimExpr& d : *x->shape) r.shape->push_back(map_dim_to_outer(d, symbols, state));
    }
    return InferredType::tensor(std::move(r));
  }
  if (auto* s = t.as_sequence()) return InferredType::sequence(map_type_to_outer(*s->element, symbols, state));
  if (auto* o = t.as_optional()) return InferredType::optional(map_type_to_outer(*o->element, symbols, state));
  const auto& m = *t.as_map();
  return InferredType::map(m.key, map_type_to_outer(*m.value, symbols, state));
}

OutputTypeEntry output_type_entry(DataType dtype, Shape shape) {
  if (auto dims = constant_dims(shape)) {
    std::vector<uint64_t> extents;
    for (int64_t d : *dims) {
      if (d < 0) return {OutputTypeEntry::DtypeOnly{dtype}};
      extents.push_back(static_cast<uint64_t>(d));
    }
    if (!ir::checked_storage_bytes(dtype, extents)) return {OutputTypeEntry::DtypeOnly{dtype}};
  }
  return {OutputTypeEntry::Typed{std::move(shape), dtype}};
}

SymbolSet input_symbol_set(const ir::Graph& g) {
  SymbolSet out;
  for (ValueId id : g.inputs)
    if (const ir::Value* v = g.try_value(id))
      for (const ir::Dim& d : v->shape)
        if (auto s = d.symbol()) out.insert(*s);
  return out;
}

}  // namespace dovra::shape_inference
