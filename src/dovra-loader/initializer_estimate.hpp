// How many bytes a model's weights occupy, told from the decoded model alone.
//
// Used to size models before loading them: nothing is opened, mapped or
// validated, and a malformed tensor simply counts what can be counted.
#pragma once

#include <cstdint>

#include "onnx-std/onnx_proto.hpp"

namespace dovra::loader {

struct InitializerByteEstimate {
  uint64_t inline_bytes = 0;    // held inside the model file
  uint64_t external_bytes = 0;  // placed in external data files
  friend bool operator==(const InitializerByteEstimate&, const InitializerByteEstimate&) = default;
};

// Main-graph initializers only; both totals saturate at 2^64-1.
InitializerByteEstimate estimate_initializer_bytes(const onnx_std::ModelProto& model);

}  // namespace dovra::loader
