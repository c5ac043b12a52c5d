#include "dovra-session/runtime_shapes.hpp"

#include <algorithm>
#include <string_view>

#include "dovra-ir/layout.hpp"
#include "dovra-shape-inference/driver.hpp"

namespace dovra::session {

namespace {

namespace si = shape_inference;

// Symbols minted while resolving at run time start here, far above any the
// graph itself uses.
constexpr uint64_t kRuntimeSymbolFloor = uint64_t{1} << 31;

const si::ShapeInferenceRegistry& runtime_registry() {
  static const si::ShapeInferenceRegistry registry = si::ShapeInferenceRegistry::with_default_handlers();
  return registry;
}

std::optional<si::InferredValue> describe_input(uint64_t i, std::span<const std::vector<uint64_t>> shapes,
                                                std::span<const ir::DataType> types,
                                                std::span<const std::optional<std::vector<int64_t>>> ints) {
  if (i >= shapes.size() || i >= types.size()) return std::nullopt;
  si::Shape shape;
  for (uint64_t d : shapes[i]) {
    if (d > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    shape.push_back(si::DimExpr::constant(static_cast<int64_t>(d)));
  }
  si::InferredValue v;
  v.tensor = si::TensorType{types[i], shape};
  if (i < ints.size() && ints[i]) {
    const auto& known = *ints[i];
    std::vector<si::DimExpr> exprs;
    for (int64_t x : known) exprs.push_back(si::DimExpr::constant(x));
    if (shape.size() == 1 && shapes[i][0] == known.size())
      v.value = si::ShapeData::vector(types[i], std::move(exprs));
    else if (shape.empty() && known.size() == 1)
      v.value = si::ShapeData::scalar(types[i], exprs[0]);
  }
  return v;
}

std::optional<ConcreteShapes> generic_rule(const ir::Node& node, std::span<const std::vector<uint64_t>> shapes,
                                           std::span<const ir::DataType> types,
                                           std::span<const std::optional<std::vector<int64_t>>> ints,
                                           uint64_t opset) {
  std::vector<si::InferredValue> inputs;
  for (uint64_t i = 0; i < node.inputs.size(); ++i) {
    if (!node.inputs[i]) {
      inputs.emplace_back();
      continue;
    }
    auto d = describe_input(i, shapes, types, ints);
    if (!d) return std::nullopt;
    inputs.push_back(std::move(*d));
  }
  si::OpsetImports opsets{{node.domain, opset}};
  si::InferenceState state(kRuntimeSymbolFloor);
  auto inferred = si::infer_node(runtime_registry(), node, opsets, std::move(inputs), true, state);
  if (!inferred || inferred->size() != node.outputs.size()) return std::nullopt;
  ConcreteShapes out;
  for (const si::InferredValue& v : *inferred) {
    if (!v.tensor || !v.tensor->shape) return std::nullopt;
    std::vector<uint64_t> dims;
    for (const si::DimExpr& d : *v.tensor->shape) {
      auto c = d.as_constant();
      if (!c || *c < 0) return std::nullopt;
      dims.push_back(static_cast<uint64_t>(*c));
    }
    out.push_back(std::move(dims));
  }
  return out;
}

// How many leading inputs broadcast; 0 for a node that is not elementwise,
// SIZE_MAX for all of them.
size_t broadcast_arity(std::string_view op) {
  static constexpr std::string_view kBinary[] = {"Or", "Add", "Sub", "Mul", "Div", "Pow", "Mod", "And",
                                                 "Xor", "Less", "Equal", "Greater", "BitShift",
                                                 "LessOrEqual", "GreaterOrEqual"};
  if (std::find(std::begin(kBinary), std::end(kBinary), op) != std::end(kBinary)) return 2;
  if (op == "Where") return 3;
  if (op == "Min" || op == "Max" || op == "Sum" || op == "Mean") return SIZE_MAX;
  return 0;
}

}  // namespace

std::optional<ConcreteShapes> resolve_runtime_output_shapes(
    const ir::Node& node, std::span<const std::vector<uint64_t>> input_shapes,
    std::span<const ir::DataType> input_types, std::span<const std::optional<std::vector<int64_t>>> int_values,
    std::span<const std::optional<std::vector<double>>>, uint64_t opset) {
  // Operators whose output depends on values beyond what the handlers see
  // (Slice, Resize, Compress, NonMaxSuppression, GroupQueryAttention and
  // fused plugins) go through their handlers too until their own rules land.
  return generic_rule(node, input_shapes, input_types, int_values, opset);
}

std::optional<BroadcastOutcome> runtime_broadcast_shape(const ir::Node& node,
                                                        std::span<const std::vector<uint64_t>> input_shapes) {
  if (!node.domain.empty()) return std::nullopt;
  size_t arity = broadcast_arity(node.op_type);
  if (arity == 0) return std::nullopt;
  size_t used = arity == SIZE_MAX ? input_shapes.size() : arity;
  if (used == 0 || input_shapes.size() < used) return std::nullopt;
  std::vector<uint64_t> out = input_shapes[0];
  for (size_t i = 1; i < used; ++i) {
    auto folded = ir::broadcast_shapes(out, input_shapes[i]);
    if (!folded) return BroadcastOutcome(support::err(std::move(folded).error()));
    out = std::move(*folded);
  }
  return BroadcastOutcome(std::move(out));
}

}  // namespace dovra::session
