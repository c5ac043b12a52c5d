// Protobuf wire format primitives shared by the decoder and the encoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "onnx-std/schema.hpp"

namespace dovra::onnx_std::wire {

enum class WireType : uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

std::string_view wire_type_name(WireType t);

// The wire type a single value of this kind is written with.
WireType wire_type_of(FieldType t);

inline size_t varint_size(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

inline uint64_t make_key(uint32_t number, WireType t) {
  return (static_cast<uint64_t>(number) << 3) | static_cast<uint64_t>(t);
}

// Writes into a buffer whose size the caller computed beforehand; the
// encoder checks at the end that it filled the buffer exactly.
class Writer {
 public:
  explicit Writer(uint8_t* out) : p_(out) {}

  void varint(uint64_t v) {
    while (v >= 0x80) {
      *p_++ = static_cast<uint8_t>(v | 0x80);
      v >>= 7;
    }
    *p_++ = static_cast<uint8_t>(v);
  }
  void key(uint32_t number, WireType t) { varint(make_key(number, t)); }
  void fixed32(uint32_t v) {
    for (int i = 0; i < 4; ++i) *p_++ = static_cast<uint8_t>(v >> (8 * i));
  }
  void fixed64(uint64_t v) {
    for (int i = 0; i < 8; ++i) *p_++ = static_cast<uint8_t>(v >> (8 * i));
  }
  void raw(const void* data, size_t n) {
    if (n != 0) std::memcpy(p_, data, n);
    p_ += n;
  }
  uint8_t* position() const { return p_; }

 private:
  uint8_t* p_;
};

}  // namespace dovra::onnx_std::wire
