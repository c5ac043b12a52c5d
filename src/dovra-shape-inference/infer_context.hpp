// What a shape handler sees and fills for one node: the inferred records of
// the node's inputs, one output slot per node output, the node itself, the
// opset imports, the run's symbol state and the strict switch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dovra-ir/graph.hpp"  // a Node is complete only beside Graph
#include "dovra-ir/records.hpp"
#include "dovra-shape-inference/dim_expr.hpp"
#include "dovra-shape-inference/infer_error.hpp"
#include "dovra-shape-inference/inference_state.hpp"
#include "dovra-shape-inference/inferred_type.hpp"
#include "dovra-shape-inference/shape_data.hpp"
#include "dovra-support/result.hpp"

namespace dovra::shape_inference {

using support::Result;

// Domain text -> opset version; the default domain is the empty text.
using OpsetImports = std::map<std::string, uint64_t>;

// What inference knows about one value; each part is independent. A tensor
// part whose shape is absent counts as unknown as a whole.
struct InferredValue {
  std::optional<TensorType> tensor;
  std::optional<ShapeData> value;
  std::optional<InferredType> container;
};
using ValueFacts = InferredValue;

class InferContext {
 public:
  InferContext(const ir::Node& node, std::vector<InferredValue> inputs, size_t output_count,
               const OpsetImports& opset_imports, InferenceState& state, bool strict);

  std::vector<InferredValue> inputs;   // one per node input slot, in order
  std::vector<InferredValue> outputs;  // one per node output, empty at the start
  const ir::Node& node;
  const OpsetImports& opset_imports;
  InferenceState& state;
  // Set only for the run-time resolution of one node: two different constant
  // extents (neither 1) then fail to broadcast instead of becoming a symbol.
  bool strict = false;

  const std::string& op() const { return node.op_type; }
  size_t input_count() const { return inputs.size(); }
  size_t output_count() const { return outputs.size(); }
  // Input i's tensor type when i is an input and its shape is known.
  const TensorType* input_type(size_t i) const;
  const Shape* input_shape(size_t i) const;
  const ShapeData* input_values(size_t i) const;
  const InferredType* input_container(size_t i) const;

  // Writes past the last output are dropped, so handlers may write optional
  // outputs without checking the count.
  void set_output(size_t i, TensorType t);
  void set_output_values(size_t i, ShapeData d);
  void set_output_container(size_t i, InferredType t);

  DimExpr fresh_symbol() { return state.fresh_symbol(); }
  // "ai.onnx" is the default domain; the node's own version (1..=1000) wins
  // for its own domain, then the imports, then 1.
  uint64_t opset_version(std::string_view domain) const;
  // Combines two extents that must agree or broadcast.
  Result<DimExpr, InferError> unify_dims(const DimExpr& x, const DimExpr& y);
  // Multidirectional broadcast, aligned at the last axes.
  Result<Shape, InferError> broadcast_shapes(std::span<const DimExpr> a, std::span<const DimExpr> b);
};

// A shape handler: reads its context, writes the outputs it can, and fails
// only for known inputs and attributes that break the operator's rules.
using ShapeHandler = Result<void, InferError> (*)(InferContext& ctx);

// Symbols created by inference start here; a model's own symbols stay below.
// Only a pair involving such a symbol is unified when two extents meet;
// two model symbols derive a new one instead.
inline constexpr uint32_t kInferenceSymbolBase = 0x80000000u;

}  // namespace dovra::shape_inference
