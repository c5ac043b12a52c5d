#include "dovra-loader/fused_model_encoding.hpp"

#include "onnx-std/encode.hpp"
#include "onnx-std/onnx_schema_tables.hpp"

namespace dovra::loader {

std::vector<uint8_t> encode_fused_model(const onnx_std::ModelProto& model) { return onnx_std::encode_model(model); }

std::vector<uint8_t> encode_function_proto(const onnx_std::FunctionProto& function) {
  return onnx_std::encode_message(onnx_std::schema::kFunctionProto, &function);
}

bool same_function_key(const onnx_std::FunctionProto& a, const onnx_std::FunctionProto& b) {
  return a.domain == b.domain && a.name == b.name && a.overload == b.overload;
}

bool same_function(const onnx_std::FunctionProto& a, const onnx_std::FunctionProto& b) {
  return encode_function_proto(a) == encode_function_proto(b);
}

}  // namespace dovra::loader
