// Single-rounding narrowings of binary64 values and 64-bit integers to
// binary16 and bfloat16.
#include <bit>

#include "dovra-ep-cpu/kernels/cast/cast_scalar.hpp"

namespace dovra::ep_cpu {
namespace {

struct Format {
  uint16_t inf;       // exponent field all ones, fraction 0
  uint16_t quiet;     // the quiet bit of a NaN
  int fraction_bits;  // kept of a binary64 NaN's payload
};
constexpr Format kF16{0x7c00, 0x0200, 10};
constexpr Format kBF16{0x7f80, 0x0040, 7};

template <int kExp, int kMan>
uint16_t narrow_f64(double v, const Format& f) {
  uint64_t u = std::bit_cast<uint64_t>(v);
  uint16_t sign = static_cast<uint16_t>((u >> 48) & 0x8000u);
  uint64_t exp = (u >> 52) & 0x7ffu;
  uint64_t frac = u & ((uint64_t{1} << 52) - 1);
  if (exp == 0x7ff) {
    if (frac == 0) return sign | f.inf;
    // A NaN stays a NaN: quiet, keeping the top of its payload.
    return sign | f.inf | f.quiet | static_cast<uint16_t>(frac >> (52 - f.fraction_bits));
  }
  if (exp == 0 && frac == 0) return sign;
  uint64_t m = exp == 0 ? frac : frac | (uint64_t{1} << 52);
  int e = exp == 0 ? -1074 : static_cast<int>(exp) - 1075;
  return sign | static_cast<uint16_t>(round_to_binary<kExp, kMan>(m, e));
}

template <int kExp, int kMan>
uint16_t narrow_integer(bool negative, uint64_t magnitude) {
  uint16_t sign = negative ? 0x8000 : 0;
  if (magnitude == 0) return 0;
  return sign | static_cast<uint16_t>(round_to_binary<kExp, kMan>(magnitude, 0));
}

// |v| without overflow: the magnitude of INT64_MIN is 2^63.
uint64_t magnitude_of(int64_t v) {
  return v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
}

}  // namespace

uint16_t f64_to_f16_bits(double v) { return narrow_f64<5, 10>(v, kF16); }
uint16_t f64_to_bf16_bits(double v) { return narrow_f64<8, 7>(v, kBF16); }
uint16_t i64_to_f16_bits(int64_t v) { return narrow_integer<5, 10>(v < 0, magnitude_of(v)); }
uint16_t u64_to_f16_bits(uint64_t v) { return narrow_integer<5, 10>(false, v); }
uint16_t i64_to_bf16_bits(int64_t v) { return narrow_integer<8, 7>(v < 0, magnitude_of(v)); }
uint16_t u64_to_bf16_bits(uint64_t v) { return narrow_integer<8, 7>(false, v); }

}  // namespace dovra::ep_cpu
