// One fact per input (or output) of a node, taken from the graph or from a
// table the executor build filled.
//
// Every function walks its list in order and answers with a list of the same
// length, so position i always belongs to input i. The build guarantees its
// tables cover every value a step reads: a miss is an internal fault, never
// a user-facing error.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dovra-ir/graph.hpp"
#include "dovra-session/executor/state/value_map.hpp"
#include "dovra-support/panic.hpp"

namespace dovra::session {

// The entry of a table the build guarantees to be complete; a miss is a
// broken build.
template <class Map>
const typename Map::mapped_type& covered(const Map& map, ir::ValueId id) {
  auto it = map.find(id);
  if (it == map.end()) support::panic("no entry found for key");
  return it->second;
}

using NodeInputs = std::span<const std::optional<ir::ValueId>>;
using TypeTable = ValueMap<ir::DataType>;
using StaticShapeTable = std::unordered_map<ir::ValueId, std::vector<uint64_t>>;
// Value to the index of the last plan step that reads it.
using LastUseTable = std::unordered_map<ir::ValueId, size_t>;
using KeepSet = std::unordered_set<ir::ValueId>;

// Undefined for an absent input.
std::vector<ir::DataType> input_element_types(NodeInputs inputs, const TypeTable& types);
std::vector<ir::DataType> output_element_types(std::span<const ir::ValueId> outputs,
                                               const TypeTable& types);
// True where step `step` is the value's last reader and the value is not kept.
std::vector<bool> release_after_use_flags(NodeInputs inputs, size_t step, const LastUseTable& last_use,
                                          const KeepSet& keep);
// The values step `step` may free: last read here, not kept, not an
// initializer, not a graph input; each once, at its first slot.
std::vector<ir::ValueId> release_list(const ir::Graph& graph, NodeInputs inputs, size_t step,
                                      const LastUseTable& last_use, const KeepSet& keep);
// Empty for an absent input.
std::vector<std::vector<uint64_t>> static_input_shapes(NodeInputs inputs,
                                                       const StaticShapeTable& shapes);
std::vector<std::vector<ir::Dim>> input_declared_shapes(const ir::Graph& graph, NodeInputs inputs);
// An absent input has the default layout: row-major, 64-byte aligned.
std::vector<ir::TensorLayout> input_layouts(const ir::Graph& graph, NodeInputs inputs);

struct IoValueDescription {
  std::string name;  // empty when the value has none
  std::vector<ir::Dim> shape;
  ir::DataType dtype = ir::DataType::Undefined;
};
std::vector<IoValueDescription> io_value_descriptions(const ir::Graph& graph,
                                                      std::span<const ir::ValueId> values);

}  // namespace dovra::session
