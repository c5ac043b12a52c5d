#include "dovra-loader/text_format_model.hpp"

#include "dovra-support/panic.hpp"
#include "onnx-std/text_format.hpp"

namespace dovra::loader {

const onnx_std::DescriptorPool& loader_onnx_descriptor_pool() {
  // Built by the first TextFormat conversion only; concurrent first callers
  // wait for that one build.
  static const onnx_std::DescriptorPool pool = onnx_std::DescriptorPool::onnx();
  return pool;
}

support::Result<std::vector<uint8_t>, LoadError> parse_text_format_model(std::string_view text) {
  const onnx_std::MessageDescriptor* model = loader_onnx_descriptor_pool().find_message("onnx.ModelProto");
  if (model == nullptr) support::panic("the ONNX descriptor set must define onnx.ModelProto");
  auto bytes = onnx_std::text_format_to_binary(*model, text);
  if (!bytes) return support::err(LoadError::TextProtoParse{std::move(bytes).error()});
  return std::move(bytes).value();
}

}  // namespace dovra::loader
