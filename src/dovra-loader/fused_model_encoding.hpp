// The canonical encoding in which fused models are written and model-local
// functions compared.
//
// Execution-island fusion decodes the model files of several components
// (decode_model_proto, so fields outside the ONNX schema are dropped there),
// joins them into one ModelProto and writes it out; it also takes two
// model-local functions with the same (domain, name, overload) for one
// function exactly when their encodings are equal. Both need an encoding in
// which equal messages give equal bytes: the proto3 encoding of the ONNX
// schema, fields in ascending number, implicit-presence scalars only when set,
// present sub-messages and set oneof members always, repeated numbers packed.
//
// A float attribute (`AttributeProto.f`) is written whenever its bits are not
// those of +0.0: -0.0 is kept, so its sign survives the fused model and two
// functions that differ only in the sign of a zero stay two functions. This is
// also what protobuf's own proto3 serializers write.
//
// The messages carry no per-node opset version (that exists only on the IR
// graph), so encoding a ModelProto cannot misstate an operator version and
// cannot fail.
#pragma once

#include <cstdint>
#include <vector>

#include "onnx-std/onnx_proto.hpp"

namespace dovra::loader {

// The linked model's bytes, allocated once at their exact length.
std::vector<uint8_t> encode_fused_model(const onnx_std::ModelProto& model);

// One model-local function's bytes, allocated once at their exact length.
std::vector<uint8_t> encode_function_proto(const onnx_std::FunctionProto& function);

// Functions are looked up by domain, name and overload.
bool same_function_key(const onnx_std::FunctionProto& a, const onnx_std::FunctionProto& b);

// Whether two functions of the same key are one function: their encodings
// are byte-for-byte equal. Any difference, a doc_string included, keeps them
// apart.
bool same_function(const onnx_std::FunctionProto& a, const onnx_std::FunctionProto& b);

}  // namespace dovra::loader
