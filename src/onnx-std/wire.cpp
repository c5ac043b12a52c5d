#include "onnx-std/wire.hpp"

namespace dovra::onnx_std::wire {

std::string_view wire_type_name(WireType t) {
  switch (t) {
    case WireType::Varint: return "Varint";
    case WireType::SixtyFourBit: return "SixtyFourBit";
    case WireType::LengthDelimited: return "LengthDelimited";
    case WireType::StartGroup: return "StartGroup";
    case WireType::EndGroup: return "EndGroup";
    case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
  }
  return "?";
}

WireType wire_type_of(FieldType t) {
  switch (t) {
    case FieldType::Double: return WireType::SixtyFourBit;
    case FieldType::Float: return WireType::ThirtyTwoBit;
    case FieldType::Int64:
    case FieldType::Uint64:
    case FieldType::Int32:
    case FieldType::Enum: return WireType::Varint;
    case FieldType::String:
    case FieldType::Bytes:
    case FieldType::Message: return WireType::LengthDelimited;
  }
  return WireType::Varint;
}

}  // namespace dovra::onnx_std::wire
