// The in-memory model graph and its operation set.
//
// Operations keep the redundant links in step (a value's producer and
// consumers, the graph input/output flags) so callers never edit them by
// hand. They trust their callers: a dead id where a live one is required is
// an internal fault. Graph::validate checks a whole graph afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "dovra-ir/arena.hpp"
#include "dovra-ir/errors.hpp"
#include "dovra-ir/records.hpp"
#include "dovra-support/result.hpp"

namespace dovra::ir {

using support::Result;

// Subgraphs are keyed by the owning node and the attribute holding the body.
using SubgraphKey = std::pair<NodeId, std::string>;
// Model functions are keyed by (domain, name).
using FunctionKey = std::pair<std::string, std::string>;

class Graph {
 public:
  Arena<Node, NodeId> nodes;
  Arena<Value, ValueId> values;
  std::vector<ValueId> inputs;
  std::vector<ValueId> outputs;
  std::unordered_map<ValueId, InitializerData> initializers;
  std::map<SymbolId, SymbolConstraints> symbol_constraints;
  std::vector<std::pair<SymbolId, SymbolId>> symbol_unifications;
  std::vector<std::pair<SymbolId, SymbolId>> symbol_derivations;
  std::vector<SymbolId> symbol_opaque;
  std::optional<uint32_t> inference_symbol_floor;
  // The default ONNX domain is stored as the empty string.
  std::map<std::string, uint64_t> opset_imports;
  std::map<SubgraphKey, Graph> subgraphs;
  std::map<FunctionKey, ModelFunction> model_functions;
  std::set<FunctionKey> ambiguous_model_functions;
  uint32_t next_symbol = 0;
  std::unordered_map<std::string, SymbolId> symbol_names;
  std::unordered_set<ValueId> unknown_value_types;
  std::unordered_set<ValueId> unknown_value_shapes;

  Graph() = default;

  // ---- lookup --------------------------------------------------------------
  const Node& node(NodeId id) const;       // fault: "node id not live in graph"
  Node& node_mut(NodeId id);
  const Node* try_node(NodeId id) const { return nodes.get(id); }
  const Value& value(ValueId id) const;    // fault: "value id not live in graph"
  Value& value_mut(ValueId id);
  const Value* try_value(ValueId id) const { return values.get(id); }

  // ---- building ------------------------------------------------------------
  ValueId add_value(DataType dtype, std::vector<Dim> shape);
  NodeId add_node(Node node);
  void add_input(ValueId id);
  void add_output(ValueId id);
  void set_outputs(std::vector<ValueId> new_outputs);
  void set_initializer(ValueId id, InitializerData data);
  void mark_dtype_unknown(ValueId id) { unknown_value_types.insert(id); }
  void mark_shape_unknown(ValueId id) { unknown_value_shapes.insert(id); }
  void clear_dtype_unknown(ValueId id) { unknown_value_types.erase(id); }
  void clear_shape_unknown(ValueId id) { unknown_value_shapes.erase(id); }
  bool has_declared_dtype(ValueId id) const { return !unknown_value_types.contains(id); }
  bool has_declared_shape(ValueId id) const { return !unknown_value_shapes.contains(id); }

  // ---- rewriting -----------------------------------------------------------
  // Sets one input slot; returns the slot's previous entry.
  std::optional<ValueId> replace_input(NodeId node, size_t slot, std::optional<ValueId> new_value);
  NodeId replace_node(NodeId id, Node node);
  void replace_all_uses(ValueId old_value, ValueId new_value);
  void remove_node(NodeId id);
  void remove_nodes(const std::vector<NodeId>& ids);
  void prune_value(ValueId id);
  void normalize_default_domain();

  // ---- queries -------------------------------------------------------------
  std::vector<NodeId> consumers(ValueId id) const;
  std::vector<ConsumerPair> consumer_slots(ValueId id) const;
  bool value_has_consumers(ValueId id) const;
  std::vector<NodeId> successor_nodes(NodeId id) const;
  std::optional<uint64_t> effective_opset(const Node& node) const;
  // Kahn's algorithm, smallest ready id first; a cycle is an error.
  Result<std::vector<NodeId>, GraphError> topological_order() const;

  // ---- symbols -------------------------------------------------------------
  SymbolId new_symbol(std::optional<std::string> name);
  SymbolId intern_symbol(std::string_view name);

  // ---- validation ----------------------------------------------------------
  // Every violation, in the order the checks find them; empty when valid.
  std::vector<GraphError> validate() const;

 private:
  void link_node(NodeId id);
  void unlink_node(NodeId id);
};

void debug_write(std::string& out, const Graph& g);

}  // namespace dovra::ir
