// Builds a small graph in code, validates it and prints it in execution
// order; then breaks a link on purpose and shows what validation reports.
#include <cstdio>

#include <fmt/format.h>

#include "dovra-ir/graph.hpp"
#include "dovra-ir/graph_view.hpp"

using namespace dovra::ir;

namespace {

ValueId named_value(Graph& g, const char* name, std::vector<Dim> shape) {
  ValueId v = g.add_value(DataType::Float32, std::move(shape));
  g.value_mut(v).name = name;
  return v;
}

NodeId add(Graph& g, const char* name, const char* op, std::vector<std::optional<ValueId>> in,
           std::vector<ValueId> out) {
  Node n;
  n.name = name;
  n.op_type = op;
  n.inputs = std::move(in);
  n.outputs = std::move(out);
  return g.add_node(std::move(n));
}

std::string shape_text(const Graph& g, const Value& v) {
  std::vector<std::string> dims;
  for (const Dim& d : v.shape) {
    if (auto e = d.static_extent())
      dims.push_back(std::to_string(*e));
    else
      dims.push_back(g.symbol_constraints.at(*d.symbol()).name.value_or("?"));
  }
  return fmt::format("[{}]", fmt::join(dims, ", "));
}

}  // namespace

int main() {
  Graph g;
  g.opset_imports[""] = 21;
  Dim batch = Dim::symbolic(g.intern_symbol("batch"));

  ValueId x = named_value(g, "x", {batch, Dim::fixed(4)});
  ValueId w = named_value(g, "w", {Dim::fixed(4), Dim::fixed(3)});
  ValueId b = named_value(g, "b", {Dim::fixed(3)});
  ValueId h = named_value(g, "h", {batch, Dim::fixed(3)});
  ValueId hb = named_value(g, "hb", {batch, Dim::fixed(3)});
  ValueId y = named_value(g, "y", {batch, Dim::fixed(3)});
  g.add_input(x);
  g.set_initializer(w, InitializerData{ExternalInitializer{"weights.bin", 0, 48, DataType::Float32, {4, 3}}});
  g.set_initializer(b, InitializerData{ExternalInitializer{"weights.bin", 48, 12, DataType::Float32, {3}}});
  // Added out of order on purpose: the order comes from the data flow.
  add(g, "act", "Relu", {hb}, {y});
  add(g, "bias", "Add", {h, b}, {hb});
  add(g, "proj", "MatMul", {x, w}, {h});
  g.add_output(y);

  std::vector<GraphError> errors = g.validate();
  fmt::print("graph: {} nodes, {} values, {} initializers; validation: {}\n", g.nodes.len(),
             g.values.len(), g.initializers.size(), errors.empty() ? "ok" : "FAILED");

  auto view = GraphView::build(g);
  if (!view) {
    fmt::print("cannot order graph: {}\n", view.error().display());
    return 1;
  }
  fmt::print("execution order:\n");
  for (uint32_t k = 0; k < view->node_ids.size(); ++k) {
    const Node& n = view->node(g, k);
    std::vector<std::string> ins, outs;
    for (const auto& in : n.inputs) {
      const Value& v = g.value(*in);
      ins.push_back(fmt::format("{}{}{}", *v.name, shape_text(g, v),
                                g.initializers.contains(v.id) ? " (weight)" : ""));
    }
    for (ValueId o : n.outputs) outs.push_back(*g.value(o).name + shape_text(g, g.value(o)));
    fmt::print("  {}. {:<5} {:<7} {} -> {}\n", k + 1, n.name, n.op_type, fmt::join(ins, ", "),
               fmt::join(outs, ", "));
  }

  // Rewire a slot by hand, behind the graph's back: validation names both
  // values whose links no longer agree.
  NodeId relu = g.consumers(hb).front();
  g.node_mut(relu).inputs[0] = h;
  fmt::print("after a hand-edited input slot, validation reports:\n");
  for (const GraphError& e : g.validate()) fmt::print("  - {}\n", e.display());
  return 0;
}
