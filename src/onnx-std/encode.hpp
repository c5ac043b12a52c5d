// Binary protobuf encoding of the ONNX messages.
//
// Canonical proto3 output, as protobuf's own serializers write it: fields in
// ascending number, singular scalars only when they differ from their default
// (a float by its bits, so -0.0 is written), oneof members and sub-messages
// whenever present, repeated numbers packed. The size is computed first, so
// the result is allocated once at exactly its length.
#pragma once

#include <cstdint>
#include <vector>

#include "onnx-std/onnx_proto.hpp"
#include "onnx-std/schema.hpp"

namespace dovra::onnx_std {

// Encodes `msg`, a struct described by `desc`.
std::vector<uint8_t> encode_message(const MessageDescriptor& desc, const void* msg);

std::vector<uint8_t> encode_model(const ModelProto& model);

}  // namespace dovra::onnx_std
