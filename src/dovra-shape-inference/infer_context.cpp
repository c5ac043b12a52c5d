#include "dovra-shape-inference/infer_context.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace dovra::shape_inference {

InferContext::InferContext(const ir::Node& node_, std::vector<InferredValue> inputs_, size_t output_count,
                           const OpsetImports& opset_imports_, InferenceState& state_, bool strict_)
    : inputs(std::move(inputs_)),
      outputs(output_count),
      node(node_),
      opset_imports(opset_imports_),
      state(state_),
      strict(strict_) {}

const TensorType* InferContext::input_type(size_t i) const {
  if (i >= inputs.size() || !inputs[i].tensor || !inputs[i].tensor->shape) return nullptr;
  return &*inputs[i].tensor;
}

const Shape* InferContext::input_shape(size_t i) const {
  const TensorType* t = input_type(i);
  return t ? &*t->shape : nullptr;
}

const ShapeData* InferContext::input_values(size_t i) const {
  return i < inputs.size() && inputs[i].value ? &*inputs[i].value : nullptr;
}

const InferredType* InferContext::input_container(size_t i) const {
  return i < inputs.size() && inputs[i].container ? &*inputs[i].container : nullptr;
}

void InferContext::set_output(size_t i, TensorType t) {
  if (i < outputs.size()) outputs[i].tensor = std::move(t);
}

void InferContext::set_output_values(size_t i, ShapeData d) {
  if (i < outputs.size()) outputs[i].value = std::move(d);
}

void InferContext::set_output_container(size_t i, InferredType t) {
  if (i < outputs.size()) outputs[i].container = std::move(t);
}

uint64_t InferContext::opset_version(std::string_view domain) const {
  if (domain == "ai.onnx") domain = "";
  if (domain == node.domain && node.version && *node.version >= 1 && *node.version <= 1000)
    return static_cast<uint64_t>(*node.version);
  auto it = opset_imports.find(std::string(domain));
  return it != opset_imports.end() ? it->second : 1;
}

Result<DimExpr, InferError> InferContext::unify_dims(const DimExpr& x, const DimExpr& y) {
  auto cx = x.as_constant();
  auto cy = y.as_constant();
  if (cx == 1) return y;
  if (cy == 1) return x;
  if (x == y) return x;
  if (cx && !cy) return x;
  if (cy && !cx) return y;
  if (cx && cy) {
    if (strict)
      return support::err(InferError::Invalid{node.op_type, fmt::format("incompatible broadcast dims {} and {}", *cx, *cy)});
    return fresh_symbol();
  }
  auto sx = x.as_symbol();
  auto sy = y.as_symbol();
  if (sx && sy && (sx->value >= kInferenceSymbolBase || sy->value >= kInferenceSymbolBase)) {
    state.record_unification(*sx, *sy);
    return DimExpr::symbol(std::min(*sx, *sy));
  }
  DimExpr f = fresh_symbol();
  if (auto fs = f.as_symbol()) {
    const DimExpr* sources[] = {&x, &y};
    state.record_derivations(*fs, sources);
  }
  return f;
}

Result<Shape, InferError> InferContext::broadcast_shapes(std::span<const DimExpr> a, std::span<const DimExpr> b) {
  const size_t n = std::max(a.size(), b.size());
  const DimExpr one = DimExpr::constant(1);
  Shape out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const DimExpr& x = i + a.size() >= n ? a[i + a.size() - n] : one;
    const DimExpr& y = i + b.size() >= n ? b[i + b.size() - n] : one;
    out.push_back(DOVRA_TRY(unify_dims(x, y)));
  }
  return out;
}

}  // namespace dovra::shape_inference
