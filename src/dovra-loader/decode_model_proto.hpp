// Binary ONNX models into the in-memory ModelProto tree.
#pragma once

#include <cstdint>
#include <span>

#include "dovra-loader/load_error.hpp"
#include "dovra-support/bytes.hpp"
#include "dovra-support/result.hpp"
#include "onnx-std/onnx_proto.hpp"

namespace dovra::loader {

using onnx_std::ModelProto;

// Decodes a binary ModelProto; the bytes are only read during the call and
// byte payloads (raw_data and the like) are copied. Failures are
// `ProtobufParse` with the decoder's message.
support::Result<ModelProto, LoadError> decode_model_proto(std::span<const uint8_t> bytes);

// Same, but byte payloads are views into `bytes` that keep its owner alive,
// so tensor data is never copied out of a model buffer or a mapped file.
support::Result<ModelProto, LoadError> decode_model_proto(const support::Bytes& bytes);

}  // namespace dovra::loader
