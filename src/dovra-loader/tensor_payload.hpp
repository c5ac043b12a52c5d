// Conversion of a TensorProto's in-model payload into the graph's TensorData.
//
// Every tensor the loader keeps (initializers, attribute tensors, sparse
// parts) goes through this one conversion, so the rules for typed fields,
// raw bytes and strings are the same everywhere.
#pragma once

#include <cstdint>
#include <vector>

#include "dovra-ir/data_type.hpp"
#include "dovra-ir/records.hpp"
#include "dovra-loader/load_error.hpp"
#include "dovra-support/result.hpp"
#include "onnx-std/onnx_proto.hpp"

namespace dovra::loader {

// The payload of `proto` as a TensorData of `dtype` and `dims` (both already
// derived from the proto by the caller). Non-empty raw_data is shared, not
// copied: a proto decoded from a model buffer keeps viewing that buffer.
// The payload must hold exactly the bytes (or strings) the dims and type need.
support::Result<ir::TensorData, LoadError> tensor_data_from_proto(
    const onnx_std::TensorProto& proto, ir::DataType dtype, std::vector<uint64_t> dims);

}  // namespace dovra::loader
