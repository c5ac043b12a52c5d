// Readers of the text format's scalar values. Each consumes the tokens of one
// value (a leading '-' included) and checks it against the field's kind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dovra-support/result.hpp"
#include "onnx-std/schema.hpp"
#include "onnx-std/text_lexer.hpp"

namespace dovra::onnx_std::text {

// "expected {what}, but found '{token}'" or "..., but reached end of input".
support::Err<std::string> expected(std::string_view what, const Token& found);

support::Result<int32_t, std::string> read_int32(Lexer& lex);
support::Result<int64_t, std::string> read_int64(Lexer& lex);
support::Result<uint64_t, std::string> read_uint64(Lexer& lex);
support::Result<double, std::string> read_double(Lexer& lex);
support::Result<float, std::string> read_float(Lexer& lex);
// Adjacent literals concatenate; `utf8` requires the result to be UTF-8.
support::Result<std::string, std::string> read_string(Lexer& lex, bool utf8);
// A value name of `e`, or a number (enumerations are open).
support::Result<int32_t, std::string> read_enum(Lexer& lex, const EnumDescriptor& e);

}  // namespace dovra::onnx_std::text
