// Widening half-precision and bfloat16 bit patterns to f32 exactly, with a
// NaN made quiet, and narrowing with round-to-nearest-even.
#pragma once

#include <bit>
#include <cstdint>

#include "dovra-support/half.hpp"

namespace talvo::ort {

inline float widen_f16(uint16_t bits) {
  float v = dovra::support::f16_to_f32(bits);
  if ((bits & 0x7c00u) == 0x7c00u && (bits & 0x3ffu) != 0)
    return std::bit_cast<float>(std::bit_cast<uint32_t>(v) | 0x00400000u);
  return v;
}

inline float widen_bf16(uint16_t bits) {
  if ((bits & 0x7f80u) == 0x7f80u && (bits & 0x7fu) != 0) bits |= 0x0040u;
  return dovra::support::bf16_to_f32(bits);
}

inline uint16_t narrow_f16(float v) { return dovra::support::f32_to_f16(v); }
inline uint16_t narrow_bf16(float v) { return dovra::support::f32_to_bf16(v); }

}  // namespace talvo::ort
