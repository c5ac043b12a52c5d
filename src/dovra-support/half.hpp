// IEEE half precision and bfloat16 as bit patterns, with exact conversions.
//
// Narrowing rounds to nearest, ties to even; NaN stays NaN (quiet), and
// overflow gives infinity, as the hardware conversions do.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace dovra::support {

struct Half {
  uint16_t bits = 0;
};
struct BFloat16 {
  uint16_t bits = 0;
};

float f16_to_f32(uint16_t bits);
uint16_t f32_to_f16(float v);

inline float bf16_to_f32(uint16_t bits) {
  return std::bit_cast<float>(static_cast<uint32_t>(bits) << 16);
}

inline uint16_t f32_to_bf16(float v) {
  uint32_t u = std::bit_cast<uint32_t>(v);
  if ((u & 0x7fffffffu) > 0x7f800000u) return static_cast<uint16_t>((u >> 16) | 0x40);  // quiet NaN
  uint32_t rounding = 0x7fffu + ((u >> 16) & 1u);
  return static_cast<uint16_t>((u + rounding) >> 16);
}

inline float to_f32(Half h) { return f16_to_f32(h.bits); }
inline float to_f32(BFloat16 b) { return bf16_to_f32(b.bits); }
inline Half half_from_f32(float v) { return Half{f32_to_f16(v)}; }
inline BFloat16 bf16_from_f32(float v) { return BFloat16{f32_to_bf16(v)}; }

}  // namespace dovra::support
