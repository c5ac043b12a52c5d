// Element counts and byte sizes of values with concrete shapes.
//
// The helpers differ only in how they label the value when its size does
// not fit 64 bits, so the error names what overflowed: a graph value, the
// per-iteration slice of a Scan input, or the per-iteration element of a
// Scan output. An Undefined element type has no size and fails the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "dovra-ir/data_type.hpp"
#include "dovra-ir/graph.hpp"
#include "dovra-ir/ids.hpp"
#include "dovra-memory/shape_overflow.hpp"
#include "dovra-support/result.hpp"

namespace dovra::memory {

template <class T>
using SizeResult = support::Result<T, ShapeOverflow>;

// Bytes of `count` elements: sub-byte types packed and rounded up, String 0,
// empty for Undefined or on overflow.
std::optional<uint64_t> element_bytes(ir::DataType dtype, uint64_t count);

// Products of dims (1 for a scalar).
SizeResult<uint64_t> value_element_count_checked(std::span<const uint64_t> dims, ir::ValueId value);
SizeResult<uint64_t> scan_input_element_count_checked(std::span<const uint64_t> dims,
                                                      uint64_t scan_input);
SizeResult<uint64_t> scan_output_element_count_checked(std::span<const uint64_t> dims,
                                                       uint64_t scan_output);

// Bytes of `count` elements; `dims` only label the error.
SizeResult<uint64_t> value_storage_bytes_checked(ir::DataType dtype, uint64_t count,
                                                 ir::ValueId value, std::span<const uint64_t> dims);
// As above, labelled with the value's name in `graph` when it is live and
// named (the executor passes its own graph).
SizeResult<uint64_t> value_storage_bytes_named(ir::DataType dtype, uint64_t count,
                                               const ir::Graph& graph, ir::ValueId value,
                                               std::span<const uint64_t> dims);
SizeResult<uint64_t> scan_input_storage_bytes_checked(ir::DataType dtype, uint64_t count,
                                                      uint64_t scan_input,
                                                      std::span<const uint64_t> dims);
SizeResult<uint64_t> scan_output_storage_bytes_checked(ir::DataType dtype, uint64_t count,
                                                       uint64_t scan_output,
                                                       std::span<const uint64_t> dims);

}  // namespace dovra::memory
