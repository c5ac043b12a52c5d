// Protobuf text format, read reflectively against the schema tables.
//
// The text is parsed into the message struct that `desc` describes and that
// struct is then encoded: the result is the binary encoding of the message
// the text describes, exactly as the binary encoder writes any message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dovra-support/result.hpp"
#include "onnx-std/schema.hpp"

namespace dovra::onnx_std {

// Message nesting the text may use: the binary decoder's bound, so every text
// whose encoding the decoder accepts converts.
inline constexpr int kTextRecursionLimit = 100;

// Parses `text` into `msg`, a struct described by `desc`; the error is the
// parser's message.
support::Result<void, std::string> parse_text_format(const MessageDescriptor& desc, void* msg,
                                                     std::string_view text);

// Parses `text` as a message of type `desc` and returns its binary encoding.
support::Result<std::vector<uint8_t>, std::string> text_format_to_binary(const MessageDescriptor& desc,
                                                                         std::string_view text);

}  // namespace dovra::onnx_std
