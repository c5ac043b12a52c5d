#include "dovra-support/half.hpp"

namespace dovra::support {

float f16_to_f32(uint16_t h) {
  uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  uint32_t exp = (h >> 10) & 0x1fu;
  uint32_t man = h & 0x3ffu;
  uint32_t bits;
  if (exp == 0x1f) {
    bits = sign | 0x7f800000u | (man << 13);  // inf or NaN, payload kept
  } else if (exp != 0) {
    bits = sign | ((exp + 112) << 23) | (man << 13);
  } else if (man == 0) {
    bits = sign;
  } else {
    // Subnormal: normalise the mantissa.
    int shift = 0;
    while ((man & 0x400u) == 0) {
      man <<= 1;
      ++shift;
    }
    man &= 0x3ffu;
    bits = sign | (static_cast<uint32_t>(113 - shift) << 23) | (man << 13);
  }
  return std::bit_cast<float>(bits);
}

uint16_t f32_to_f16(float v) {
  uint32_t u = std::bit_cast<uint32_t>(v);
  uint16_t sign = static_cast<uint16_t>((u >> 16) & 0x8000u);
  uint32_t abs = u & 0x7fffffffu;
  if (abs > 0x7f800000u) return sign | 0x7e00u | static_cast<uint16_t>((abs >> 13) & 0x1ffu);
  if (abs >= 0x477ff000u) return sign | 0x7c00u;  // rounds to infinity or is infinite
  if (abs >= 0x38800000u) {
    // Normal half: re-bias the exponent and round the 13 dropped bits.
    uint32_t mant_rounded = abs + 0xfffu + ((abs >> 13) & 1u);
    return sign | static_cast<uint16_t>((mant_rounded - 0x38000000u) >> 13);
  }
  if (abs < 0x33000001u) return sign;  // below half the smallest subnormal
  // Subnormal half: shift the full significand into place and round.
  uint32_t exp = abs >> 23;
  uint32_t man = (abs & 0x7fffffu) | 0x800000u;
  uint32_t shift = 126 - exp;  // 14 .. 24
  uint32_t half_man = man >> shift;
  uint32_t rem = man & ((1u << shift) - 1);
  uint32_t halfway = 1u << (shift - 1);
  if (rem > halfway || (rem == halfway && (half_man & 1u))) ++half_man;
  return sign | static_cast<uint16_t>(half_man);
}

}  // namespace dovra::support
