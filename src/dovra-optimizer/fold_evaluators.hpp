// What one foldable node computes while the graph is optimised.
//
// Each rule either yields the node's complete result or declares the node not
// foldable; none changes the graph or reports an error. The rules are narrow
// on purpose: integer arithmetic only on identical shapes, small size limits,
// no floating-point arithmetic. Only inline initializers count as constant,
// so folding never reads (or copies) a weight that lives in a mapped file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "dovra-ir/graph.hpp"

namespace dovra::optimizer {

// Element limits that keep every evaluation small.
inline constexpr uint64_t kFoldArithmeticLimit = 1024;  // integer arithmetic operands, Concat results
inline constexpr uint64_t kFoldShapeRankLimit = 1024;   // rank of a Shape input
inline constexpr uint64_t kFoldCopyLimit = uint64_t{1} << 30;  // Reshape and Transpose inputs

// The node's result, or none when it is not foldable. The caller has checked
// the domain and the single output.
std::optional<ir::TensorData> fold_node(const ir::Graph& graph, const ir::Node& node);

// The inline tensor stored for `id`; none for no entry or an external one.
const ir::TensorData* inline_initializer(const ir::Graph& graph, ir::ValueId id);

// a + b, a - b or a * b for "Add", "Sub", "Mul"; none on overflow or for any
// other operator.
std::optional<int64_t> checked_int_op(std::string_view op_type, int64_t a, int64_t b);

// The elements decoded little-endian; none unless the byte length is exactly
// the element count times the width.
std::optional<std::vector<int64_t>> read_i32_data(const ir::TensorData& t);
std::optional<std::vector<int64_t>> read_i64_data(const ir::TensorData& t);

// Reshape's target dims: -1 inferred (once), 0 copied from the input's extent
// at the same position; none when the request is malformed or the counts
// cannot match.
std::optional<std::vector<uint64_t>> resolve_reshape_dims(std::span<const uint64_t> input_dims,
                                                          std::span<const int64_t> shape);

// Bytes per element for Concat and Transpose; none for types without a whole
// byte width (String, sub-byte types, Undefined).
std::optional<uint64_t> fold_element_width(ir::DataType dtype);

}  // namespace dovra::optimizer
