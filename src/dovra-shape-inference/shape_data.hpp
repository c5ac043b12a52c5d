// Known contents of small tensors, and the shape helpers several handler
// families share.
//
// Shape, Constant, initializers and integer arithmetic on them produce known
// contents; Reshape, Slice, Expand and their kin read them to turn
// data-dependent shapes into exact ones. Only scalars and vectors of at most
// kMaxKnownElements elements are carried, so propagation stays cheap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dovra-ir/data_type.hpp"
#include "dovra-ir/records.hpp"
#include "dovra-shape-inference/dim_expr.hpp"
#include "dovra-shape-inference/infer_error.hpp"
#include "dovra-shape-inference/inferred_type.hpp"
#include "dovra-support/result.hpp"

namespace dovra::shape_inference {

class InferContext;

inline constexpr size_t kMaxKnownElements = 1024;

// Integer contents live in `values` (possibly symbolic: the Shape of a tensor
// with an unknown extent), float contents in `floats`; a record never holds
// both. `dims` is empty for a scalar and one extent for a vector.
struct ShapeData {
  std::vector<uint64_t> dims;
  std::vector<DimExpr> values;
  std::optional<std::vector<double>> floats;
  DataType dtype = DataType::Undefined;

  // Reads raw little-endian tensor bytes; none for rank 2 and above, more
  // than kMaxKnownElements elements, too few bytes or an element type that is
  // not a plain integer, bool, float or double.
  static std::optional<ShapeData> from_values(DataType dtype, std::span<const uint64_t> dims,
                                              std::span<const uint8_t> raw);
  static ShapeData scalar(DataType dtype, DimExpr value);
  static ShapeData vector(DataType dtype, std::vector<DimExpr> values);
  static ShapeData scalar_float(DataType dtype, double value);
  static ShapeData float_vector(DataType dtype, std::vector<double> values);

  friend bool operator==(const ShapeData&, const ShapeData&) = default;
};

void debug_write(std::string& out, const ShapeData& d);

// ---- shared helpers ---------------------------------------------------------

// "Add", "Sub", "Mul", "Div" (exact only), "Min" and "Max" (constants only)
// on two known elements; none for anything else.
std::optional<DimExpr> apply_dim_op(std::string_view op, const DimExpr& a, const DimExpr& b);

// Negative axes count from the end; every axis must land in [0, rank).
support::Result<std::vector<int64_t>, InferError> normalize_axes(std::span<const int64_t> axes, int64_t rank,
                                                                 std::string_view op);

// Copies of the extents at `positions` (each below the rank; callers check).
Shape gather_dims(std::span<const DimExpr> shape, std::span<const size_t> positions);
// The elements at `indices`, negative ones counting from the end; none as
// soon as one falls outside.
std::optional<std::vector<DimExpr>> gather_known_values(std::span<const DimExpr> values,
                                                        std::span<const int64_t> indices);
// The constant extents at `positions` (each below the rank); none as soon as
// one is not constant.
std::optional<std::vector<int64_t>> constant_extents_at(std::span<const DimExpr> shape,
                                                        std::span<const size_t> positions);
// Each constant value, 1 for anything not constant.
std::vector<int64_t> constant_dims_or_one(std::span<const DimExpr> shape);
// Each element as a non-negative extent; none as soon as one is symbolic,
// overflowed or negative.
std::optional<std::vector<uint64_t>> static_dims(std::span<const DimExpr> shape);
// The extents whose position is not listed.
Shape drop_axes(std::span<const DimExpr> shape, std::span<const size_t> axes);
// The extents other than the constant 1.
Shape drop_unit_dims(std::span<const DimExpr> shape);
Shape constant_exprs(std::span<const int64_t> values);

// `count` fresh symbols, drawn in order.
Shape fresh_dims(InferContext& ctx, size_t count);
// `dims` with one fresh symbol appended per position of [start, end).
Shape extend_fresh_dims(InferContext& ctx, Shape dims, size_t start, size_t end);
// Positions in [start, end) where the node has a present input.
std::vector<size_t> present_inputs_in_range(const ir::Node& node, size_t start, size_t end);
// Per position in [start, end): the input's type when its shape is known,
// otherwise an entry whose shape is absent.
std::vector<TensorType> input_types_in_range(const InferContext& ctx, size_t start, size_t end);

InferError concat_overflow_error();
InferError reshape_zero_index_error(uint64_t target_index);

}  // namespace dovra::shape_inference
