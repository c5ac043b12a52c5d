// The operand helpers, integer arithmetic, Shape and Constant rules, and the
// dispatch by operator. The data-movement rules live in fold_layout.cpp.
#include "dovra-optimizer/fold_evaluators.hpp"

#include <algorithm>
#include <cstring>

#include "dovra-optimizer/fold_rules.hpp"

namespace dovra::optimizer {
namespace {

using ir::DataType;
using ir::TensorData;

template <class T>
std::optional<std::vector<int64_t>> read_le(const TensorData& t) {
  std::optional<uint64_t> count = ir::checked_element_count(t.dims);
  if (!count || *count > t.data.size() / sizeof(T) || t.data.size() != *count * sizeof(T)) return std::nullopt;
  std::vector<int64_t> out(*count);
  const uint8_t* p = t.data.data();
  for (uint64_t i = 0; i < *count; ++i) {
    T v;
    std::memcpy(&v, p + i * sizeof(T), sizeof(T));
    out[i] = v;
  }
  return out;
}

template <class T>
support::Bytes write_le(const std::vector<int64_t>& values) {
  std::vector<uint8_t> out(values.size() * sizeof(T));
  for (size_t i = 0; i < values.size(); ++i) {
    T v = static_cast<T>(values[i]);
    std::memcpy(out.data() + i * sizeof(T), &v, sizeof(T));
  }
  return support::Bytes(std::move(out));
}

TensorData int64_tensor(std::vector<uint64_t> dims, const std::vector<int64_t>& values) {
  return TensorData{std::nullopt, DataType::Int64, std::move(dims), write_le<int64_t>(values), {}};
}

// Elementwise Add, Sub or Mul of two Int32 or Int64 operands of one shape.
std::optional<TensorData> fold_arithmetic(const ir::Graph& graph, const ir::Node& node) {
  if (node.inputs.size() != 2 || !node.inputs[0] || !node.inputs[1]) return std::nullopt;
  const TensorData* a = inline_initializer(graph, *node.inputs[0]);
  const TensorData* b = inline_initializer(graph, *node.inputs[1]);
  if (!a || !b || a->dtype != b->dtype || a->dims != b->dims) return std::nullopt;
  if (a->dtype != DataType::Int32 && a->dtype != DataType::Int64) return std::nullopt;
  std::optional<uint64_t> count = ir::checked_element_count(a->dims);
  if (!count || *count > kFoldArithmeticLimit) return std::nullopt;
  const bool wide = a->dtype == DataType::Int64;
  auto lhs = wide ? read_i64_data(*a) : read_i32_data(*a);
  auto rhs = wide ? read_i64_data(*b) : read_i32_data(*b);
  if (!lhs || !rhs) return std::nullopt;
  std::vector<int64_t> result(lhs->size());
  for (size_t i = 0; i < result.size(); ++i) {
    std::optional<int64_t> r = checked_int_op(node.op_type, (*lhs)[i], (*rhs)[i]);
    if (!r) return std::nullopt;
    if (!wide && (*r < INT32_MIN || *r > INT32_MAX)) return std::nullopt;
    result[i] = *r;
  }
  support::Bytes data = wide ? write_le<int64_t>(result) : write_le<int32_t>(result);
  return TensorData{std::nullopt, a->dtype, a->dims, std::move(data), {}};
}

// Extents start..end of the input's recorded shape; it need not be constant.
std::optional<TensorData> fold_shape(const ir::Graph& graph, const ir::Node& node) {
  if (node.inputs.empty() || !node.inputs[0]) return std::nullopt;
  const ir::Value* input = graph.try_value(*node.inputs[0]);
  if (!input) return std::nullopt;
  std::optional<std::vector<uint64_t>> extents = static_extents(input->shape);
  if (!extents) return std::nullopt;
  const int64_t rank = static_cast<int64_t>(extents->size());
  auto bound = [&](std::string_view name, int64_t fallback) {
    const ir::AttributeValue* attr = node.attribute(name);
    int64_t v = attr && attr->as_int() ? *attr->as_int() : fallback;
    if (v < 0) v += rank;
    return std::clamp<int64_t>(v, 0, rank);
  };
  const int64_t start = bound("start", 0);
  const int64_t end = bound("end", rank);
  std::vector<int64_t> values;
  for (int64_t i = start; i < end; ++i) values.push_back(static_cast<int64_t>((*extents)[i]));
  return int64_tensor({values.size()}, values);
}

std::optional<TensorData> fold_constant(const ir::Node& node) {
  if (const ir::AttributeValue* value = node.attribute("value"); value && value->as_tensor())
    return *value->as_tensor();
  if (const ir::AttributeValue* ints = node.attribute("value_ints"); ints && ints->as_ints())
    return int64_tensor({ints->as_ints()->size()}, *ints->as_ints());
  if (const ir::AttributeValue* one = node.attribute("value_int"); one && one->as_int())
    return int64_tensor({}, {*one->as_int()});
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<uint64_t>> static_extents(const std::vector<ir::Dim>& shape) {
  if (shape.size() > kFoldShapeRankLimit) return std::nullopt;
  std::vector<uint64_t> out;
  out.reserve(shape.size());
  for (const ir::Dim& d : shape) {
    std::optional<uint64_t> e = d.static_extent();
    if (!e) return std::nullopt;
    out.push_back(*e);
  }
  return out;
}

const TensorData* inline_initializer(const ir::Graph& graph, ir::ValueId id) {
  auto it = graph.initializers.find(id);
  return it == graph.initializers.end() ? nullptr : it->second.inline_data();
}

std::optional<int64_t> checked_int_op(std::string_view op_type, int64_t a, int64_t b) {
  int64_t r;
  bool overflow;
  if (op_type == "Add") overflow = __builtin_add_overflow(a, b, &r);
  else if (op_type == "Sub") overflow = __builtin_sub_overflow(a, b, &r);
  else if (op_type == "Mul") overflow = __builtin_mul_overflow(a, b, &r);
  else return std::nullopt;
  if (overflow) return std::nullopt;
  return r;
}

std::optional<std::vector<int64_t>> read_i32_data(const TensorData& t) { return read_le<int32_t>(t); }
std::optional<std::vector<int64_t>> read_i64_data(const TensorData& t) { return read_le<int64_t>(t); }

std::optional<uint64_t> fold_element_width(DataType dtype) {
  switch (dtype) {
    case DataType::Uint8: case DataType::Int8: case DataType::Bool: case DataType::Float8E4M3FN:
    case DataType::Float8E4M3FNUZ: case DataType::Float8E5M2: case DataType::Float8E5M2FNUZ:
    case DataType::Float8E8M0:
      return 1;
    case DataType::Uint16: case DataType::Int16: case DataType::Float16: case DataType::BFloat16:
      return 2;
    case DataType::Float32: case DataType::Int32: case DataType::Uint32:
      return 4;
    case DataType::Int64: case DataType::Float64: case DataType::Uint64: case DataType::Complex64:
      return 8;
    case DataType::Complex128:
      return 16;
    default:
      return std::nullopt;
  }
}

std::optional<TensorData> fold_node(const ir::Graph& graph, const ir::Node& node) {
  const std::string& op = node.op_type;
  if (op == "Add" || op == "Sub" || op == "Mul") return fold_arithmetic(graph, node);
  if (op == "Shape") return fold_shape(graph, node);
  if (op == "Concat") return fold_concat(graph, node);
  if (op == "Reshape") return fold_reshape(graph, node);
  if (op == "Constant") return fold_constant(node);
  if (op == "Transpose") return fold_transpose(graph, node);
  return std::nullopt;
}

}  // namespace dovra::optimizer
