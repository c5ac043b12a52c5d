// Output types of the nodes that own subgraphs (If, Loop, Scan from opset 9,
// SequenceMap). They have no registered handler: the driver infers their
// bodies first, and the node's outputs then follow from what each body's run
// settled, carried back into the enclosing scope's symbols.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "dovra-ir/graph.hpp"
#include "dovra-shape-inference/value_tables.hpp"

namespace dovra::shape_inference {

struct ShapeInferenceReport;

enum class ControlFlowOutcome { NotHandled, Handled };

// Subgraph results by attribute name.
using SubgraphReports = std::map<std::string, ShapeInferenceReport>;

// What one node output is known to be before anything is written.
struct OutputTypeEntry {
  struct Container {
    InferredType type;  // in the enclosing scope's symbols
  };
  struct Typed {
    Shape shape;
    DataType dtype = DataType::Undefined;
  };
  struct DtypeOnly {
    DataType dtype = DataType::Undefined;
  };
  struct Unknown {};
  std::variant<Container, Typed, DtypeOnly, Unknown> v;
};

// Not handled: the driver goes on to the registry as for any other node.
// Handled: the node's outputs are written into the tables (and, for an
// element type without a shape, into the graph) and, when asked, listed in
// `inferred`. Only disagreeing If branches fail.
support::Result<ControlFlowOutcome, InferError> infer_control_flow(
    ir::Graph& g, const ir::Node& node, const SubgraphReports& reports, TypeMap& types, KnownValueMap& values,
    ContainerMap& containers, InferenceState& state, bool record_outputs, std::vector<ValueId>& inferred,
    uint64_t opset);

// A body value as the enclosing scope may see it: the settled type with every
// symbol not seeded from outside replaced by a fresh one, or only its
// declared element type, or nothing.
OutputTypeEntry subgraph_value_type(const ir::Graph& sub, ValueId id, const std::unordered_set<ValueId>& settled,
                                    const SymbolSet& input_symbols, InferenceState& state);
// A body dimension in enclosing symbols: constants stay, a symbol the body
// inherited becomes the enclosing one, anything else a fresh symbol.
DimExpr map_dim_to_outer(const DimExpr& e, const SymbolMap& symbols, InferenceState& state);
InferredType map_type_to_outer(const InferredType& t, const SymbolMap& symbols, InferenceState& state);
// Typed, unless every extent is static and the tensor's byte size would not
// fit in 64 bits (or an extent is negative): then only the element type.
OutputTypeEntry output_type_entry(DataType dtype, Shape shape);
// The symbols occurring in the declared shapes of the graph's live inputs.
SymbolSet input_symbol_set(const ir::Graph& g);

}  // namespace dovra::shape_inference
