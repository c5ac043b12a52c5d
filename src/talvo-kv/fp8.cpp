#include "talvo-kv/fp8.hpp"

#include <array>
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
};

constexpr Fp8Params params(Fp8Format f) {
  return f == Fp8Format::E4M3 ? Fp8Params{3, 7, 448.0f, 0x7E, 0x7F}
                              : Fp8Params{2, 15, 57344.0f, 0x7B, 0x7E};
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

uint8_t fp8_encode(Fp8Format format, float x) {
  const Fp8Params p = params(format);
  const uint8_t sign = std::signbit(x) ? 0x80 : 0x00;
  if (std::isnan(x)) return p.nan | sign;
  const float a = std::fabs(x);
  if (a == 0.0f) return sign;
  if (std::isinf(a) || a >= p.largest) return p.saturation | sign;
  const int m = p.mantissa_bits;
  if (a < std::ldexp(1.0f, 1 - p.bias)) {
    // Below the smallest normal: count steps of the subnormal spacing.
    float q = std::nearbyint(std::ldexp(a, p.bias + m - 1));
    if (q <= 0.0f) return sign;
    if (q >= static_cast<float>(1 << m)) return static_cast<uint8_t>((1 << m) | sign);
    return static_cast<uint8_t>(static_cast<int>(q) | sign);
  }
  int e;
  std::frexp(a, &e);
  e -= 1;  // floor(log2 a): frexp gives a = f * 2^e with f in [0.5, 1)
  int q = static_cast<int>(std::nearbyint(std::ldexp(a, m - e)));
  if (q == (1 << (m + 1))) {  // rounding carried into the next binade
    q >>= 1;
    e += 1;
  }
  int code = ((e + p.bias) << m) + (q - (1 << m));
  if (code > p.saturation) code = p.saturation;
  return static_cast<uint8_t>(code | sign);
}

float fp8_decode(Fp8Format format, uint8_t byte) {
  static const DecodeTable e4m3 = make_table(Fp8Format::E4M3);
  static const DecodeTable e5m2 = make_table(Fp8Format::E5M2);
  return (format == Fp8Format::E4M3 ? e4m3 : e5m2)[byte];
}

}  // namespace talvo::kv
