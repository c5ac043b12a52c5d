// TextFormat ONNX models into the binary encoding the loader reads.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "dovra-loader/load_error.hpp"
#include "dovra-support/result.hpp"
#include "onnx-std/schema.hpp"

namespace dovra::loader {

// The binary encoding of the ModelProto that `text` describes (its capacity
// equals its length), or `TextProtoParse` with the parser's message.
support::Result<std::vector<uint8_t>, LoadError> parse_text_format_model(std::string_view text);

// The loader's schema pool, built on first use and shared read-only.
const onnx_std::DescriptorPool& loader_onnx_descriptor_pool();

}  // namespace dovra::loader
