#include "dovra-shape-inference/shape_data.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "dovra-shape-inference/infer_context.hpp"
#include "dovra-support/axis.hpp"
#include "dovra-support/text.hpp"

namespace dovra::shape_inference {
namespace {

enum class Reading { Unsigned, Signed, Float32, Float64, None };

struct ElementReading {
  Reading how;
  size_t width;
};

ElementReading reading_of(DataType t) {
  switch (t) {
    case DataType::Uint8:
    case DataType::Bool: return {Reading::Unsigned, 1};
    case DataType::Int8: return {Reading::Signed, 1};
    case DataType::Uint16: return {Reading::Unsigned, 2};
    case DataType::Int16: return {Reading::Signed, 2};
    case DataType::Int32: return {Reading::Signed, 4};
    case DataType::Uint32: return {Reading::Unsigned, 4};
    // Uint64 keeps its bits: values above the signed range read negative.
    case DataType::Int64:
    case DataType::Uint64: return {Reading::Signed, 8};
    case DataType::Float32: return {Reading::Float32, 4};
    case DataType::Float64: return {Reading::Float64, 8};
    default: return {Reading::None, 0};
  }
}

// Little-endian element of `width` bytes, zero- or sign-extended.
int64_t read_int(const uint8_t* p, size_t width, bool is_signed) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= uint64_t{p[i]} << (8 * i);
  if (is_signed && width < 8) {
    const unsigned shift = static_cast<unsigned>(64 - 8 * width);
    return static_cast<int64_t>(v << shift) >> shift;
  }
  return static_cast<int64_t>(v);
}

double read_float(const uint8_t* p, Reading how) {
  if (how == Reading::Float32) {
    float f;
    std::memcpy(&f, p, 4);
    return f;
  }
  double d;
  std::memcpy(&d, p, 8);
  return d;
}

}  // namespace

std::optional<ShapeData> ShapeData::from_values(DataType dtype, std::span<const uint64_t> dims,
                                                std::span<const uint8_t> raw) {
  if (dims.size() >= 2) return std::nullopt;
  const uint64_t n = dims.empty() ? 1 : dims[0];
  if (n > kMaxKnownElements) return std::nullopt;
  const ElementReading r = reading_of(dtype);
  if (r.how == Reading::None || raw.size() < n * r.width) return std::nullopt;
  ShapeData d;
  d.dtype = dtype;
  d.dims.assign(dims.begin(), dims.end());
  if (r.how == Reading::Float32 || r.how == Reading::Float64) {
    std::vector<double> floats(n);
    for (uint64_t i = 0; i < n; ++i) floats[i] = read_float(raw.data() + i * r.width, r.how);
    d.floats = std::move(floats);
  } else {
    d.values.reserve(n);
    for (uint64_t i = 0; i < n; ++i)
      d.values.push_back(DimExpr::constant(read_int(raw.data() + i * r.width, r.width, r.how == Reading::Signed)));
  }
  return d;
}

ShapeData ShapeData::scalar(DataType dtype, DimExpr value) { return ShapeData{{}, {std::move(value)}, std::nullopt, dtype}; }

ShapeData ShapeData::vector(DataType dtype, std::vector<DimExpr> values) {
  const uint64_t n = values.size();
  return ShapeData{{n}, std::move(values), std::nullopt, dtype};
}

ShapeData ShapeData::scalar_float(DataType dtype, double value) {
  return ShapeData{{}, {}, std::vector<double>{value}, dtype};
}

ShapeData ShapeData::float_vector(DataType dtype, std::vector<double> values) {
  const uint64_t n = values.size();
  return ShapeData{{n}, {}, std::move(values), dtype};
}

void debug_write(std::string& out, const ShapeData& d) {
  support::DebugStruct(out, "ShapeData")
      .field("dims", d.dims)
      .field("values", d.values)
      .field("floats", d.floats)
      .field("dtype", d.dtype)
      .finish();
}

std::optional<DimExpr> apply_dim_op(std::string_view op, const DimExpr& a, const DimExpr& b) {
  if (op == "Add") return DimExpr::add(a, b);
  if (op == "Sub") return DimExpr::sub(a, b);
  if (op == "Mul") return DimExpr::mul(a, b);
  if (op == "Div") return DimExpr::div_exact(a, b);
  if (op == "Min" || op == "Max") {
    auto x = a.as_constant();
    auto y = b.as_constant();
    if (!x || !y) return std::nullopt;
    return DimExpr::constant(op == "Min" ? std::min(*x, *y) : std::max(*x, *y));
  }
  return std::nullopt;
}

support::Result<std::vector<int64_t>, InferError> normalize_axes(std::span<const int64_t> axes, int64_t rank,
                                                                 std::string_view op) {
  std::vector<int64_t> out;
  out.reserve(axes.size());
  for (int64_t axis : axes) {
    const std::optional<uint64_t> a =
        rank < 0 ? std::nullopt : support::normalize_axis(axis, static_cast<uint64_t>(rank));
    if (!a)
      return support::err(
          InferError::Invalid{std::string(op), fmt::format("axis {} is out of range for rank {}", axis, rank)});
    out.push_back(static_cast<int64_t>(*a));
  }
  return out;
}

Shape gather_dims(std::span<const DimExpr> shape, std::span<const size_t> positions) {
  Shape out;
  out.reserve(positions.size());
  for (size_t p : positions) out.push_back(shape[p]);
  return out;
}

std::optional<std::vector<DimExpr>> gather_known_values(std::span<const DimExpr> values,
                                                        std::span<const int64_t> indices) {
  const __int128 n = static_cast<__int128>(values.size());
  std::vector<DimExpr> out;
  out.reserve(indices.size());
  for (int64_t index : indices) {
    const __int128 i = index < 0 ? index + n : index;
    if (i < 0 || i >= n) return std::nullopt;
    out.push_back(values[static_cast<size_t>(i)]);
  }
  return out;
}

std::optional<std::vector<int64_t>> constant_extents_at(std::span<const DimExpr> shape,
                                                        std::span<const size_t> positions) {
  std::vector<int64_t> out;
  out.reserve(positions.size());
  for (size_t p : positions) {
    auto c = shape[p].as_constant();
    if (!c) return std::nullopt;
    out.push_back(*c);
  }
  return out;
}

std::vector<int64_t> constant_dims_or_one(std::span<const DimExpr> shape) {
  std::vector<int64_t> out;
  out.reserve(shape.size());
  for (const DimExpr& d : shape) out.push_back(d.as_constant().value_or(1));
  return out;
}

std::optional<std::vector<uint64_t>> static_dims(std::span<const DimExpr> shape) {
  std::vector<uint64_t> out;
  out.reserve(shape.size());
  for (const DimExpr& d : shape) {
    auto c = d.as_constant();
    if (!c || *c < 0) return std::nullopt;
    out.push_back(static_cast<uint64_t>(*c));
  }
  return out;
}

Shape drop_axes(std::span<const DimExpr> shape, std::span<const size_t> axes) {
  Shape out;
  out.reserve(shape.size());
  for (size_t i = 0; i < shape.size(); ++i)
    if (std::find(axes.begin(), axes.end(), i) == axes.end()) out.push_back(shape[i]);
  return out;
}

Shape drop_unit_dims(std::span<const DimExpr> shape) {
  Shape out;
  out.reserve(shape.size());
  for (const DimExpr& d : shape)
    if (d.as_constant() != 1) out.push_back(d);
  return out;
}

Shape constant_exprs(std::span<const int64_t> values) {
  Shape out;
  out.reserve(values.size());
  for (int64_t v : values) out.push_back(DimExpr::constant(v));
  return out;
}

Shape fresh_dims(InferContext& ctx, size_t count) { return extend_fresh_dims(ctx, {}, 0, count); }

Shape extend_fresh_dims(InferContext& ctx, Shape dims, size_t start, size_t end) {
  for (size_t i = start; i < end; ++i) dims.push_back(ctx.fresh_symbol());
  return dims;
}

std::vector<size_t> present_inputs_in_range(const ir::Node& node, size_t start, size_t end) {
  std::vector<size_t> out;
  for (size_t p = start; p < end && p < node.inputs.size(); ++p)
    if (node.inputs[p]) out.push_back(p);
  return out;
}

std::vector<TensorType> input_types_in_range(const InferContext& ctx, size_t start, size_t end) {
  std::vector<TensorType> out;
  for (size_t p = start; p < end; ++p) {
    const TensorType* t = ctx.input_type(p);
    out.push_back(t ? *t : TensorType{});
  }
  return out;
}

InferError concat_overflow_error() { return InferError::Invalid{"Concat", "concat-axis extent sum overflowed"}; }

InferError reshape_zero_index_error(uint64_t target_index) {
  return InferError::Invalid{"Reshape",
                             fmt::format("0 at target index {} has no corresponding input dimension", target_index)};
}

}  // namespace dovra::shape_inference
