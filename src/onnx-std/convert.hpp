// TextFormat model conversion for the generation layer's model readers.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "dovra-support/result.hpp"
#include "onnx-std/onnx_std_error.hpp"

namespace dovra::onnx_std {

// The binary encoding of the ModelProto that `text` describes in protobuf
// TextFormat; its capacity equals its length. Uses `onnx_descriptor_pool`.
support::Result<std::vector<uint8_t>, OnnxStdError> convert_textproto_model(std::string_view text);

}  // namespace dovra::onnx_std
