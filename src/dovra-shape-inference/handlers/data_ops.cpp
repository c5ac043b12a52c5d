#include "dovra-shape-inference/handlers/data_ops.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace dovra::shape_inference {
namespace {

// The element types whose contents Cast and ConstantOfShape carry as known
// integers; floating-point, string and complex contents are never carried.
bool is_integer_element_type(DataType t) {
  switch (t) {
    case DataType::Uint8:
    case DataType::Int8:
    case DataType::Uint16:
    case DataType::Int16:
    case DataType::Int32:
    case DataType::Int64:
    case DataType::Bool:
    case DataType::Uint32:
    case DataType::Uint64:
    case DataType::Uint4:
    case DataType::Int4:
    case DataType::Uint2:
    case DataType::Int2: return true;
    default: return false;
  }
}

// Output shape of a tensor attribute; its extents are read as signed values,
// the same way graph dimensions are imported.
Shape tensor_dims(const ir::TensorData& t) {
  Shape out;
  out.reserve(t.dims.size());
  for (uint64_t d : t.dims) out.push_back(DimExpr::from_dim(ir::Dim::fixed(d)));
  return out;
}

// ConstantOfShape's element type and, for integer fills, the fill value.
struct Fill {
  DataType dtype = DataType::Float32;
  std::optional<DimExpr> value;
};

Fill constant_of_shape_fill(const InferContext& ctx) {
  const ir::AttributeValue* a = ctx.node.attribute("value");
  const ir::TensorData* t = a ? a->as_tensor() : nullptr;
  if (!t) return {};
  Fill fill{t->dtype, std::nullopt};
  auto known = ShapeData::from_values(t->dtype, t->dims, t->data.span());
  if (known && !known->values.empty()) fill.value = known->values.front();
  return fill;
}

// Known contents of the filled tensor: only small, fully static integer
// outputs; the element count is checked so a huge shape cannot wrap.
std::optional<ShapeData> filled_values(const Shape& dims, const Fill& fill) {
  if (!fill.value || !is_integer_element_type(fill.dtype)) return std::nullopt;
  int64_t n = 1;
  for (const DimExpr& d : dims) {
    auto c = d.as_constant();
    if (!c || __builtin_mul_overflow(n, *c, &n)) return std::nullopt;
  }
  if (n > static_cast<int64_t>(kMaxKnownElements)) return std::nullopt;
  return ShapeData::vector(fill.dtype, std::vector<DimExpr>(static_cast<size_t>(n), *fill.value));
}

}  // namespace

Result<void, InferError> infer_shape(InferContext& ctx) {
  const Shape* in = ctx.input_shape(0);
  if (!in) return support::ok;
  const int64_t r = static_cast<int64_t>(in->size());
  // A negative bound counts from the end; bounds are then clamped, never refused.
  int64_t start = attr_int(ctx, "start").value_or(0);
  if (start < 0) start = std::max<int64_t>(start + r, 0);
  start = std::min(start, r);
  int64_t end = attr_int(ctx, "end").value_or(r);
  if (end < 0) end += r;
  end = end < 0 ? start : std::max(std::min(end, r), start);
  std::vector<DimExpr> dims(in->begin() + start, in->begin() + end);
  ctx.set_output(0, TensorType{DataType::Int64, Shape{DimExpr::constant(end - start)}});
  ctx.set_output_values(0, ShapeData::vector(DataType::Int64, std::move(dims)));
  return support::ok;
}

Result<void, InferError> infer_size(InferContext& ctx) {
  const Shape* in = ctx.input_shape(0);
  if (!in) return support::ok;
  if (auto consts = constant_dims(*in)) {
    uint64_t count = 1;
    for (int64_t d : *consts)
      if (d < 0 || __builtin_mul_overflow(count, static_cast<uint64_t>(d), &count) || count > INT64_MAX)
        return support::err(InferError::Invalid{"Size", "input element count exceeds isize::MAX"});
  }
  ctx.set_output(0, TensorType{DataType::Int64, Shape{}});
  ctx.set_output_values(0, ShapeData::scalar(DataType::Int64, DimExpr::product(*in)));
  return support::ok;
}

Result<void, InferError> infer_constant(InferContext& ctx) {
  const ir::Node& node = ctx.node;
  // The first attribute present in its expected kind decides, in this order.
  if (const ir::AttributeValue* a = node.attribute("value"); a && a->as_tensor()) {
    const ir::TensorData& t = *a->as_tensor();
    ctx.set_output(0, TensorType{t.dtype, tensor_dims(t)});
    if (auto known = ShapeData::from_values(t.dtype, t.dims, t.data.span())) ctx.set_output_values(0, std::move(*known));
  } else if (auto v = attr_int(ctx, "value_int")) {
    ctx.set_output(0, TensorType{DataType::Int64, Shape{}});
    ctx.set_output_values(0, ShapeData::scalar(DataType::Int64, DimExpr::constant(*v)));
  } else if (auto vs = attr_ints(ctx, "value_ints")) {
    const int64_t n = static_cast<int64_t>(vs->size());
    ctx.set_output(0, TensorType{DataType::Int64, Shape{DimExpr::constant(n)}});
    ctx.set_output_values(0, ShapeData::vector(DataType::Int64, constant_exprs(*vs)));
  } else if (node.attribute("value_float")) {
    ctx.set_output(0, TensorType{DataType::Float32, Shape{}});
  } else if (const ir::AttributeValue* f = node.attribute("value_floats"); f && f->as_floats()) {
    const int64_t n = static_cast<int64_t>(f->as_floats()->size());
    ctx.set_output(0, TensorType{DataType::Float32, Shape{DimExpr::constant(n)}});
  }
  return support::ok;
}

Result<void, InferError> infer_constant_of_shape(InferContext& ctx) {
  const Fill fill = constant_of_shape_fill(ctx);
  if (ctx.input_count() == 0) return support::ok;
  if (const Shape* s = ctx.input_shape(0); s && s->size() != 1)
    return support::err(InferError::InvalidRank{"ConstantOfShape", 0, s->size(), "shape input must be a 1-D tensor"});
  const ShapeData* known = ctx.input_values(0);
  if (!known) {
    // Unknown extents, but a shape input of known length still fixes the
    // rank, and the element type comes from `value` alone.
    const Shape* s = ctx.input_shape(0);
    std::optional<int64_t> rank = s && s->size() == 1 ? (*s)[0].as_constant() : std::nullopt;
    if (rank && *rank >= 0 && *rank <= 64) {
      Shape dims;
      for (int64_t i = 0; i < *rank; ++i) dims.push_back(ctx.fresh_symbol());
      ctx.set_output(0, TensorType{fill.dtype, std::move(dims)});
    }
    return support::ok;
  }
  for (const DimExpr& d : known->values)
    if (auto c = d.as_constant(); c && *c < 0)
      return support::err(
          InferError::Invalid{"ConstantOfShape", fmt::format("shape extent {} is outside 0..=isize::MAX", *c)});
  const Shape& dims = known->values;
  if (auto values = filled_values(dims, fill)) ctx.set_output_values(0, std::move(*values));
  ctx.set_output(0, TensorType{fill.dtype, dims});
  return support::ok;
}

Result<void, InferError> infer_cast(InferContext& ctx) {
  const auto to_code = attr_int(ctx, "to");
  if (!to_code) return support::err(InferError::MissingAttribute{"Cast", "to"});
  const auto to = element_type_from_attr(*to_code);
  if (!to) return support::err(InferError::Invalid{"Cast", fmt::format("unknown target dtype {}", *to_code)});
  if (const Shape* s = ctx.input_shape(0)) ctx.set_output(0, TensorType{*to, *s});
  // Integer contents pass unchanged (shape arithmetic never needs the
  // narrowed value). Float contents are not carried: an empty record would
  // read as an empty list of integers downstream.
  const ShapeData* known = ctx.input_values(0);
  if (known && !known->floats && is_integer_element_type(*to)) {
    ShapeData out = *known;
    out.dtype = *to;
    ctx.set_output_values(0, std::move(out));
  }
  return support::ok;
}

Result<void, InferError> infer_cast_like(InferContext& ctx) {
  const Shape* s = ctx.input_shape(0);
  const TensorType* like = ctx.input_type(1);
  if (s && like) ctx.set_output(0, TensorType{like->dtype, *s});
  return support::ok;
}

Result<void, InferError> infer_identity(InferContext& ctx) {
  if (const TensorType* t = ctx.input_type(0)) ctx.set_output(0, *t);
  if (const ShapeData* d = ctx.input_values(0)) ctx.set_output_values(0, *d);
  return support::ok;
}

Result<void, InferError> infer_dropout(InferContext& ctx) {
  const TensorType* t = ctx.input_type(0);
  if (!t) return support::ok;
  ctx.set_output(0, *t);
  ctx.set_output(1, TensorType{DataType::Bool, t->shape});  // the optional mask
  return support::ok;
}

Result<void, InferError> infer_eye_like(InferContext& ctx) {
  const TensorType* t = ctx.input_type(0);
  if (!t) return support::ok;
  if (t->shape->size() != 2)
    return support::err(InferError::InvalidRank{"EyeLike", 0, t->shape->size(), "input must be a rank-2 tensor"});
  DataType dtype = t->dtype;
  if (auto code = attr_int(ctx, "dtype")) {
    const auto given = element_type_from_attr(*code);
    if (!given) return support::err(InferError::Invalid{"EyeLike", fmt::format("unknown output dtype {}", *code)});
    dtype = *given;
  }
  ctx.set_output(0, TensorType{dtype, t->shape});
  return support::ok;
}

}  // namespace dovra::shape_inference
