#include "dovra-session/executor/run/runtime_shapes.hpp"

#include <algorithm>
#include <string_view>

#include "dovra-ir/graph.hpp"
#include "dovra-ir/layout.hpp"
#include "dovra-session/executor/run/runtime_shape_rules.hpp"
#include "dovra-session/executor/state/value_tables.hpp"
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
                                                std::span<const std::optional<std::vector<int64_t>>> ints,
                                                std::span<const std::optional<std::vector<double>>> floats) {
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
  } else if (i < floats.size() && floats[i]) {
    const auto& known = *floats[i];
    if (shape.size() == 1 && shapes[i][0] == known.size())
      v.value = si::ShapeData::float_vector(types[i], known);
    else if (shape.empty() && known.size() == 1)
      v.value = si::ShapeData::scalar_float(types[i], known[0]);
  }
  return v;
}

// The inferred shape as sizes; none while any dim is not a concrete number.
std::optional<std::vector<uint64_t>> concrete_dims(const si::InferredValue& v) {
  if (!v.tensor || !v.tensor->shape) return std::nullopt;
  std::vector<uint64_t> dims;
  for (const si::DimExpr& d : *v.tensor->shape) {
    auto c = d.as_constant();
    if (!c || *c < 0) return std::nullopt;
    dims.push_back(static_cast<uint64_t>(*c));
  }
  return dims;
}

// The node's shape-inference handler over the concrete inputs; one record
// per output, or none when a handler fails or answers for other outputs.
std::optional<std::vector<si::InferredValue>> infer_concrete(const ir::Node& node,
                                                            std::span<const std::vector<uint64_t>> shapes,
                                                            std::span<const ir::DataType> types,
                                                            std::span<const std::optional<std::vector<int64_t>>> ints,
                                                            std::span<const std::optional<std::vector<double>>> floats,
                                                            uint64_t opset) {
  std::vector<si::InferredValue> inputs;
  for (uint64_t i = 0; i < node.inputs.size(); ++i) {
    if (!node.inputs[i]) {
      inputs.emplace_back();
      continue;
    }
    auto d = describe_input(i, shapes, types, ints, floats);
    if (!d) return std::nullopt;
    inputs.push_back(std::move(*d));
  }
  si::OpsetImports opsets{{node.domain, opset}};
  si::InferenceState state(kRuntimeSymbolFloor);
  auto inferred = si::infer_node(runtime_registry(), node, opsets, std::move(inputs), true, state);
  if (!inferred || inferred->size() != node.outputs.size()) return std::nullopt;
  return std::move(*inferred);
}

std::optional<ConcreteShapes> generic_rule(const ir::Node& node, std::span<const std::vector<uint64_t>> shapes,
                                           std::span<const ir::DataType> types,
                                           std::span<const std::optional<std::vector<int64_t>>> ints,
                                           std::span<const std::optional<std::vector<double>>> floats,
                                           uint64_t opset) {
  auto inferred = infer_concrete(node, shapes, types, ints, floats, opset);
  if (!inferred) return std::nullopt;
  ConcreteShapes out;
  for (const si::InferredValue& v : *inferred) {
    auto dims = concrete_dims(v);
    if (!dims) return std::nullopt;
    out.push_back(std::move(*dims));
  }
  return out;
}

// A fused plugin node carries a small graph computing its output shapes; it
// is evaluated node by node over concrete shapes and small known values.
class ShapeGraphEvaluation {
 public:
  explicit ShapeGraphEvaluation(const ir::Graph& g) : g_(g) {}

  std::optional<ConcreteShapes> run(std::span<const std::vector<uint64_t>> shapes,
                                    std::span<const std::optional<std::vector<int64_t>>> ints,
                                    std::span<const std::optional<std::vector<double>>> floats) {
    if (g_.inputs.size() != shapes.size()) return std::nullopt;
    for (size_t i = 0; i < g_.inputs.size(); ++i) {
      ir::ValueId v = g_.inputs[i];
      if (!record_shape(v, shapes[i])) return std::nullopt;
      if (auto known = seed_known(g_.value(v).dtype, shapes[i], i < ints.size() ? ints[i] : std::nullopt,
                                  i < floats.size() ? floats[i] : std::nullopt))
        known_[v] = std::move(*known);
    }
    for (const auto& [v, data] : g_.initializers) {
      const ir::TensorData* inline_data = data.inline_data();
      std::span<const uint64_t> dims = inline_data != nullptr ? std::span<const uint64_t>(inline_data->dims)
                                                              : std::span<const uint64_t>(data.external()->dims);
      if (!record_shape(v, std::vector<uint64_t>(dims.begin(), dims.end()))) return std::nullopt;
      if (inline_data != nullptr)
        if (auto known = si::ShapeData::from_values(inline_data->dtype, dims, inline_data->data.span()))
          known_[v] = std::move(*known);
    }
    auto order = g_.topological_order();
    if (!order) return std::nullopt;
    const si::ShapeInferenceRegistry registry = si::ShapeInferenceRegistry::with_default_handlers();
    for (ir::NodeId id : *order)
      if (!evaluate(registry, g_.node(id))) return std::nullopt;
    ConcreteShapes out;
    for (ir::ValueId v : g_.outputs) {
      auto it = shapes_.find(v);
      if (it == shapes_.end()) return std::nullopt;
      out.push_back(it->second);
    }
    return out;
  }

 private:
  bool record_shape(ir::ValueId v, std::vector<uint64_t> dims) {
    if (g_.has_declared_shape(v) && !bind_symbolic_dims(g_.value(v).shape, dims, bindings_)) return false;
    shapes_[v] = std::move(dims);
    return true;
  }

  static std::optional<si::ShapeData> seed_known(ir::DataType dtype, const std::vector<uint64_t>& shape,
                                                 const std::optional<std::vector<int64_t>>& ints,
                                                 const std::optional<std::vector<double>>& floats) {
    auto fits = [&](size_t n) { return (shape.size() == 1 && shape[0] == n) || (shape.empty() && n == 1); };
    if (ints && fits(ints->size())) {
      std::vector<si::DimExpr> exprs;
      for (int64_t x : *ints) exprs.push_back(si::DimExpr::constant(x));
      if (shape.empty()) return si::ShapeData::scalar(dtype, exprs[0]);
      return si::ShapeData::vector(dtype, std::move(exprs));
    }
    if (floats && fits(floats->size())) {
      if (shape.empty()) return si::ShapeData::scalar_float(dtype, (*floats)[0]);
      return si::ShapeData::float_vector(dtype, *floats);
    }
    return std::nullopt;
  }

  bool evaluate(const si::ShapeInferenceRegistry& registry, const ir::Node& node) {
    std::vector<si::InferredValue> inputs;
    std::vector<std::vector<uint64_t>> in_shapes;
    std::vector<ir::DataType> in_types;
    std::vector<std::optional<std::vector<int64_t>>> in_ints;
    std::vector<std::optional<std::vector<double>>> in_floats;
    for (const std::optional<ir::ValueId>& slot : node.inputs) {
      if (!slot) {
        inputs.emplace_back();
        in_shapes.emplace_back();
        in_types.push_back(ir::DataType::Undefined);
        in_ints.emplace_back();
        in_floats.emplace_back();
        continue;
      }
      auto it = shapes_.find(*slot);
      if (it == shapes_.end()) return false;
      si::InferredValue v;
      si::Shape shape;
      for (uint64_t d : it->second) {
        if (d > static_cast<uint64_t>(INT64_MAX)) return false;
        shape.push_back(si::DimExpr::constant(static_cast<int64_t>(d)));
      }
      ir::DataType dtype = g_.value(*slot).dtype;
      v.tensor = si::TensorType{dtype, std::move(shape)};
      auto known = known_.find(*slot);
      if (known != known_.end()) v.value = known->second;
      in_ints.push_back(known != known_.end() ? known_ints(known->second) : std::nullopt);
      in_floats.push_back(known != known_.end() ? known->second.floats : std::nullopt);
      inputs.push_back(std::move(v));
      in_shapes.push_back(it->second);
      in_types.push_back(dtype);
    }
    si::InferenceState state(kRuntimeSymbolFloor);
    auto inferred = si::infer_node(registry, node, g_.opset_imports, std::move(inputs), true, state);
    if (!inferred) return false;
    bool missing = false;
    for (size_t k = 0; k < node.outputs.size(); ++k) {
      const si::InferredValue* v = k < inferred->size() ? &(*inferred)[k] : nullptr;
      auto dims = v != nullptr ? concrete_dims(*v) : std::nullopt;
      if (!dims) {
        missing = true;
        continue;
      }
      if (!record_shape(node.outputs[k], std::move(*dims))) return false;
      if (v->value && known_size(*v->value) <= si::kMaxKnownElements) known_[node.outputs[k]] = *v->value;
    }
    if (!missing) return true;
    auto opset = g_.effective_opset(node);
    if (!opset) return false;
    auto resolved = resolve_runtime_output_shapes(node, in_shapes, in_types, in_ints, in_floats, *opset);
    if (!resolved || resolved->size() != node.outputs.size()) return false;
    for (size_t k = 0; k < node.outputs.size(); ++k)
      if (!record_shape(node.outputs[k], std::move((*resolved)[k]))) return false;
    return true;
  }

  static size_t known_size(const si::ShapeData& d) { return d.floats ? d.floats->size() : d.values.size(); }

  static std::optional<std::vector<int64_t>> known_ints(const si::ShapeData& d) {
    if (d.floats) return std::nullopt;
    std::vector<int64_t> out;
    for (const si::DimExpr& e : d.values) {
      auto c = e.as_constant();
      if (!c) return std::nullopt;
      out.push_back(*c);
    }
    return out;
  }

  const ir::Graph& g_;
  std::unordered_map<ir::ValueId, std::vector<uint64_t>> shapes_;
  std::unordered_map<ir::ValueId, si::ShapeData> known_;
  SymbolBindings bindings_;
};

std::optional<ConcreteShapes> shape_graph_rule(const ir::Node& node, std::span<const std::vector<uint64_t>> shapes,
                                               std::span<const std::optional<std::vector<int64_t>>> ints,
                                               std::span<const std::optional<std::vector<double>>> floats) {
  const ir::AttributeValue* a = node.attribute("native_plugin_shape_graph");
  const ir::Graph* g = a != nullptr ? a->as_graph() : nullptr;
  if (g == nullptr) return std::nullopt;
  return ShapeGraphEvaluation(*g).run(shapes, ints, floats);
}

}  // namespace

std::optional<ConcreteShapes> resolve_runtime_output_shapes(
    const ir::Node& node, std::span<const std::vector<uint64_t>> input_shapes,
    std::span<const ir::DataType> input_types, std::span<const std::optional<std::vector<int64_t>>> int_values,
    std::span<const std::optional<std::vector<double>>> float_values, uint64_t opset) {
  if (node.domain == "pkg.dovra" && node.op_type == "NativePluginFused")
    return shape_graph_rule(node, input_shapes, int_values, float_values);
  if (node.domain.empty()) {
    if (node.op_type == "Slice") return slice_shape_rule(node, input_shapes, int_values);
    if (node.op_type == "Resize") return resize_shape_rule(node, input_shapes, int_values, float_values, opset);
    if (node.op_type == "Compress") return compress_shape_rule(node, input_shapes, int_values);
    if (node.op_type == "NonMaxSuppression")
      return non_max_suppression_shape_rule(node, input_shapes, int_values, float_values);
  }
  if (node.domain == "com.microsoft" && node.op_type == "GroupQueryAttention")
    return group_query_attention_shape_rule(node, input_shapes, int_values);
  return generic_rule(node, input_shapes, input_types, int_values, float_values, opset);
}

std::vector<ir::DataType> infer_runtime_output_types(const ir::Node& node,
                                                     std::span<const std::vector<uint64_t>> input_shapes,
                                                     std::span<const ir::DataType> input_types,
                                                     std::span<const std::optional<std::vector<int64_t>>> int_values,
                                                     uint64_t opset) {
  std::vector<ir::DataType> out(node.outputs.size(), ir::DataType::Undefined);
  auto inferred = infer_concrete(node, input_shapes, input_types, int_values, {}, opset);
  if (!inferred) return out;
  for (size_t k = 0; k < out.size(); ++k)
    if ((*inferred)[k].tensor) out[k] = (*inferred)[k].tensor->dtype;
  return out;
}

size_t broadcast_arity(const ir::Node& node) {
  return runtime_registry().broadcast_inputs(node.domain, node.op_type);
}

std::optional<BroadcastOutcome> broadcast_shape(size_t arity, std::span<const std::vector<uint64_t>> input_shapes) {
  if (arity == 0) return std::nullopt;
  size_t used = arity == si::ShapeInferenceRegistry::kAllInputs ? input_shapes.size() : arity;
  if (used == 0 || input_shapes.size() < used) return std::nullopt;
  std::vector<uint64_t> out = input_shapes[0];
  for (size_t i = 1; i < used; ++i) {
    auto folded = ir::broadcast_shapes(out, input_shapes[i]);
    if (!folded) return BroadcastOutcome(support::err(std::move(folded).error()));
    out = std::move(*folded);
  }
  return BroadcastOutcome(std::move(out));
}

std::optional<BroadcastOutcome> runtime_broadcast_shape(const ir::Node& node,
                                                        std::span<const std::vector<uint64_t>> input_shapes) {
  return broadcast_shape(broadcast_arity(node), input_shapes);
}

}  // namespace dovra::session
