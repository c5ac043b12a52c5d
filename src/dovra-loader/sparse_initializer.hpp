// Sparse initializers as dense tensors, so that no initializer of a model is
// silently lost.
//
// A graph's `sparse_initializer` entry becomes an Inline initializer of the
// dense tensor: zero-filled (empty strings for STRING), with each value
// written at its index. Both ONNX index forms are read: a flat [NNZ] list of
// row-major linear indices, and an [NNZ, rank] list of coordinates. Indices
// are INT64. A malformed sparse tensor is refused with a LoadError naming it,
// and so is one whose dense form is larger than the process's memory limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "dovra-ir/records.hpp"
#include "dovra-loader/load_error.hpp"
#include "dovra-support/memory_limit.hpp"
#include "dovra-support/result.hpp"
#include "onnx-std/onnx_proto.hpp"

namespace dovra::loader {

// The dense tensor of `sparse`, named after its values tensor. `position` is
// the entry's index in its graph's sparse_initializer list, used to name an
// entry that has no values tensor. Refusals:
// - no values tensor: GraphBuild "sparse initializer #{} has no values tensor";
// - values data_type outside 1..26: UnsupportedDataType "sparse initializer '{}'";
// - every other defect (no indices, external payload, indices not INT64,
//   values not [NNZ], indices neither [NNZ] nor [NNZ, rank], a payload of the
//   wrong size, an index outside the dims, a position given twice, a dense
//   size that overflows, a dense size above `memory_limit` bytes): GraphBuild
//   "sparse initializer '{}': {}".
support::Result<ir::TensorData, LoadError> densify_sparse_initializer(
    const onnx_std::SparseTensorProto& sparse, size_t position,
    std::optional<uint64_t> memory_limit = support::process_memory_limit());

}  // namespace dovra::loader
