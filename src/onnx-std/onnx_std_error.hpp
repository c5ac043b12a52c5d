// The error of the onnx-std component.
#pragma once

#include <string>
#include <variant>

namespace dovra::onnx_std {

struct OnnxStdError {
  // A TextFormat model the parser rejected; carries the parser's message.
  struct TextProto {
    std::string message;
  };

  std::variant<TextProto> v;

  OnnxStdError(TextProto e) : v(std::move(e)) {}

  std::string display() const;  // "ONNX TextProto error: {}"
  std::string debug() const;
};

void debug_write(std::string& out, const OnnxStdError& e);

}  // namespace dovra::onnx_std
