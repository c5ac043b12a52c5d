#include "dovra-loader/decode_model_proto.hpp"

#include "onnx-std/decode.hpp"

namespace dovra::loader {
namespace {

template <class Input>
support::Result<ModelProto, LoadError> decode(const Input& input) {
  auto model = onnx_std::decode_model(input);
  if (!model) return support::err(LoadError::ProtobufParse{model.error().message()});
  return std::move(model).value();
}

}  // namespace

support::Result<ModelProto, LoadError> decode_model_proto(std::span<const uint8_t> bytes) { return decode(bytes); }

support::Result<ModelProto, LoadError> decode_model_proto(const support::Bytes& bytes) { return decode(bytes); }

}  // namespace dovra::loader
