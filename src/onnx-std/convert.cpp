#include "onnx-std/convert.hpp"

#include "dovra-support/panic.hpp"
#include "onnx-std/schema.hpp"
#include "onnx-std/text_format.hpp"

namespace dovra::onnx_std {

support::Result<std::vector<uint8_t>, OnnxStdError> convert_textproto_model(std::string_view text) {
  const MessageDescriptor* model = onnx_descriptor_pool().find_message("onnx.ModelProto");
  if (model == nullptr) support::panic("the bound ONNX schema must define onnx.ModelProto");
  auto bytes = text_format_to_binary(*model, text);
  if (!bytes) return support::err(OnnxStdError::TextProto{std::move(bytes).error()});
  return std::move(bytes).value();
}

}  // namespace dovra::onnx_std
