#include "onnx-std/onnx_std_error.hpp"

#include "dovra-support/text.hpp"

namespace dovra::onnx_std {

std::string OnnxStdError::display() const {
  return "ONNX TextProto error: " + std::get<TextProto>(v).message;
}

void debug_write(std::string& out, const OnnxStdError& e) {
  support::DebugTuple(out, "TextProto").field(std::get<OnnxStdError::TextProto>(e.v).message).finish();
}

std::string OnnxStdError::debug() const { return support::debug_string(*this); }

}  // namespace dovra::onnx_std
