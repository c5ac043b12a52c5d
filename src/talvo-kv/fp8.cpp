#include "talvo-kv/fp8.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <limits>

namespace talvo::kv {

namespace {

struct Fp8Params {
  int mantissa_bits;
  int bias;
  float largest;
  uint8_t saturation;
  uint8_t nan;
  float smallest_normal;  // 2^(1 - bias)
  float subnormal_steps;  // 1 / the subnormal spacing: 2^(bias + m - 1)
};

constexpr Fp8Params params(Fp8Format f) {
  return f == Fp8Format::E4M3 ? Fp8Params{3, 7, 448.0f, 0x7E, 0x7F, 0x1p-6f, 0x1p9f}
                              : Fp8Params{2, 15, 57344.0f, 0x7B, 0x7E, 0x1p-14f, 0x1p16f};
}

float decode_slow(Fp8Format f, uint8_t y) {
  float sign = (y & 0x80) ? -1.0f : 1.0f;
  if (f == Fp8Format::E4M3) {
    if ((y & 0x7F) == 0x7F) return std::numeric_limits<float>::quiet_NaN();
    int exponent = (y >> 3) & 0xF, mantissa = y & 0x7;
    if (exponent == 0) return sign * std::ldexp(static_cast<float>(mantissa), -9);
    return sign * std::ldexp(1.0f + mantissa / 8.0f, exponent - 7);
  }
  int exponent = (y >> 2) & 0x1F, mantissa = y & 0x3;
  if (exponent == 31)
    return mantissa == 0 ? sign * std::numeric_limits<float>::infinity()
                         : std::numeric_limits<float>::quiet_NaN();
  if (exponent == 0) return sign * std::ldexp(static_cast<float>(mantissa), -16);
  return sign * std::ldexp(1.0f + mantissa / 4.0f, exponent - 15);
}

using DecodeTable = std::array<float, 256>;

DecodeTable make_table(Fp8Format f) {
  DecodeTable t{};
  for (int y = 0; y < 256; ++y) t[y] = decode_slow(f, static_cast<uint8_t>(y));
  return t;
}

}  // namespace

// Bit-level form of the rounding rule, without libm calls (this runs once
// per quantised element): a normal result rounds the f32 exponent and top
// mantissa bits as one integer (ties to even, a carry bumping the exponent);
// a subnormal result rounds |x| / 2^(1 - bias - m) with the 2^23 trick, exact
// because the scaling is a power of two and float addition rounds to even.
uint8_t fp8_encode(Fp8Format format, float x) {
  const Fp8Params p = params(format);
  const uint32_t bits = std::bit_cast<uint32_t>(x);
  const uint8_t sign = static_cast<uint8_t>((bits >> 24) & 0x80);
  const uint32_t magnitude = bits & 0x7FFFFFFFu;
  if (magnitude > 0x7F800000u) return p.nan | sign;
  if (magnitude == 0) return sign;
  if (magnitude >= std::bit_cast<uint32_t>(p.largest)) return p.saturation | sign;  // infinities too
  const int m = p.mantissa_bits;
  const float a = std::bit_cast<float>(magnitude);
  if (a < p.smallest_normal) {
    // a · steps < 2^m, and scaling by a power of two is exact.
    const int q = static_cast<int>((a * p.subnormal_steps + 8388608.0f) - 8388608.0f);
    if (q == 0) return sign;
    if (q >= (1 << m)) return static_cast<uint8_t>((1 << m) | sign);
    return static_cast<uint8_t>(q | sign);
  }
  const int shift = 23 - m;
  const uint32_t rounded = magnitude + ((1u << (shift - 1)) - 1) + ((magnitude >> shift) & 1);
  uint32_t code = (rounded >> shift) - (static_cast<uint32_t>(127 - p.bias) << m);
  if (code > p.saturation) code = p.saturation;
  return static_cast<uint8_t>(code | sign);
}

const float* fp8_decode_table(Fp8Format format) {
  static const DecodeTable e4m3 = make_table(Fp8Format::E4M3);
  static const DecodeTable e5m2 = make_table(Fp8Format::E5M2);
  return (format == Fp8Format::E4M3 ? e4m3 : e5m2).data();
}

float fp8_decode(Fp8Format format, uint8_t byte) { return fp8_decode_table(format)[byte]; }

}  // namespace talvo::kv
