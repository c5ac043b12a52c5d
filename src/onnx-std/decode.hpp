// Binary protobuf decoding of the ONNX messages.
//
// Standard proto3 rules: unknown fields are skipped, repeated scalars are
// accepted packed or unpacked, a singular message that occurs twice is merged,
// other singular fields keep the last value, string fields must be UTF-8 and
// enumerations are open. A message may lie at most `kRecursionLimit` levels
// below the top-level one.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dovra-support/bytes.hpp"
#include "dovra-support/result.hpp"
#include "onnx-std/onnx_proto.hpp"
#include "onnx-std/schema.hpp"

namespace dovra::onnx_std {

inline constexpr int kRecursionLimit = 100;

struct DecodeError {
  std::string description;
  // (message simple name, field or oneof name) through which the failing part
  // was reached, innermost first.
  std::vector<std::pair<std::string_view, std::string_view>> path;

  // "failed to decode Protobuf message: Msg.field: ...: description".
  std::string message() const;
};

// How unknown fields are passed over. By default skipping costs no nesting
// budget, as for the full ONNX messages; readers that declare few fields of
// the messages they mirror charge a skip like a nested message, so a message
// whose budget is spent can hold nothing but scalars it declares.
enum class UnknownFields : uint8_t { SkipFreely, SkipWithinBudget };

// Merges the message encoded in `bytes` into `msg`, a struct described by
// `desc`. Bytes fields are copied out of `bytes`.
support::Result<void, DecodeError> decode_message(const MessageDescriptor& desc, void* msg,
                                                  std::span<const uint8_t> bytes,
                                                  UnknownFields unknown = UnknownFields::SkipFreely);
// Same, but bytes fields become views into `source`, which they keep alive.
support::Result<void, DecodeError> decode_message(const MessageDescriptor& desc, void* msg,
                                                  const support::Bytes& source);

support::Result<ModelProto, DecodeError> decode_model(std::span<const uint8_t> bytes);
support::Result<ModelProto, DecodeError> decode_model(const support::Bytes& source);

}  // namespace dovra::onnx_std
