// Lookup, building and symbols.
#include "dovra-ir/graph.hpp"

namespace dovra::ir {

const Node& Graph::node(NodeId id) const {
  const Node* n = nodes.get(id);
  DOVRA_ASSERT(n, "node id not live in graph");
  return *n;
}

Node& Graph::node_mut(NodeId id) {
  Node* n = nodes.get(id);
  DOVRA_ASSERT(n, "node id not live in graph");
  return *n;
}

const Value& Graph::value(ValueId id) const {
  const Value* v = values.get(id);
  DOVRA_ASSERT(v, "value id not live in graph");
  return *v;
}

Value& Graph::value_mut(ValueId id) {
  Value* v = values.get(id);
  DOVRA_ASSERT(v, "value id not live in graph");
  return *v;
}

ValueId Graph::add_value(DataType dtype, std::vector<Dim> shape) {
  Value v;
  v.dtype = dtype;
  v.shape = std::move(shape);
  return values.insert(std::move(v));
}

NodeId Graph::add_node(Node node) {
  NodeId id = nodes.insert(std::move(node));
  link_node(id);
  return id;
}

void Graph::add_input(ValueId id) {
  value_mut(id).is_graph_input = true;
  inputs.push_back(id);
}

void Graph::add_output(ValueId id) {
  value_mut(id).is_graph_output = true;
  outputs.push_back(id);
}

void Graph::set_outputs(std::vector<ValueId> new_outputs) {
  // Check every new id before touching any flag, so a bad list changes nothing.
  for (ValueId id : new_outputs) DOVRA_ASSERT(values.contains(id), "value id not live in graph");
  for (ValueId id : outputs)
    if (Value* v = values.get(id)) v->is_graph_output = false;
  for (ValueId id : new_outputs) values.get(id)->is_graph_output = true;
  outputs = std::move(new_outputs);
}

void Graph::set_initializer(ValueId id, InitializerData data) {
  initializers.insert_or_assign(id, std::move(data));
}

SymbolId Graph::new_symbol(std::optional<std::string> name) {
  DOVRA_ASSERT(next_symbol != UINT32_MAX, "symbol id space exhausted");
  SymbolId id(next_symbol++);
  SymbolConstraints c;
  c.id = id;
  c.name = name;
  symbol_constraints.insert_or_assign(id, std::move(c));
  if (name) symbol_names.insert_or_assign(std::move(*name), id);
  return id;
}

SymbolId Graph::intern_symbol(std::string_view name) {
  if (auto it = symbol_names.find(std::string(name)); it != symbol_names.end()) return it->second;
  return new_symbol(std::string(name));
}

}  // namespace dovra::ir
