// Stride and shape helpers shared by the whole runtime.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "dovra-ir/errors.hpp"
#include "dovra-ir/records.hpp"
#include "dovra-support/result.hpp"

namespace dovra::ir {

// Row-major element strides (wrapping products, no overflow check).
std::vector<uint64_t> contiguous_strides(std::span<const uint64_t> dims);

namespace Layout {
// The layout's explicit strides, else the row-major strides of dims.
std::vector<int64_t> effective_strides(const TensorLayout& layout, std::span<const uint64_t> dims);
}  // namespace Layout

// ONNX multidirectional broadcast of two shapes.
support::Result<std::vector<uint64_t>, IrError> broadcast_shapes(std::span<const uint64_t> a,
                                                                 std::span<const uint64_t> b);

// True when the strided view fills one gap-free block (in some axis order).
bool is_dense_layout(std::span<const uint64_t> dims, std::span<const int64_t> strides);

}  // namespace dovra::ir
