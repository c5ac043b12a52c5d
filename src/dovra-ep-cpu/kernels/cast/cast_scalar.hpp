// The element rules of Cast: every conversion goes through one intermediate
// value, so each (source, target) pair of the thirteen numeric and Bool
// element types follows the same rules whichever path a tensor takes.
//
// Float targets are reached with a single rounding from the source value
// (round to nearest, ties to even; too large gives a signed infinity): an
// Int64 or a Float64 narrowed to Float16 or BFloat16 is never rounded twice
// through an intermediate f32. Integer targets truncate a float toward zero
// and saturate at their bounds, NaN giving 0, and keep the low bits of an
// integer. Every such step is written out, so no value reaches a C++
// conversion whose result the language leaves undefined.
#pragma once

#include <bit>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "dovra-ep-cpu/kernels/convert/convert.hpp"
#include "dovra-ir/data_type.hpp"

namespace dovra::ep_cpu {

enum class CastKind : uint64_t { Float = 0, Signed = 1, Unsigned = 2 };

// Float: the bits of a binary64 value. Signed: every integer source except
// Uint64 (narrower unsigned ones zero-extended, Bool as 0 or 1). Unsigned:
// Uint64 alone.
struct CastScalar {
  CastKind kind = CastKind::Float;
  uint64_t payload = 0;

  static CastScalar of_float(double v) { return {CastKind::Float, std::bit_cast<uint64_t>(v)}; }
  static CastScalar of_signed(int64_t v) { return {CastKind::Signed, static_cast<uint64_t>(v)}; }
  static CastScalar of_unsigned(uint64_t v) { return {CastKind::Unsigned, v}; }
  double as_float() const { return std::bit_cast<double>(payload); }
  int64_t as_signed() const { return static_cast<int64_t>(payload); }
};

// Bits of the nearest value of a binary format with kExp exponent and kMan
// fraction bits to m * 2^e (m not 0), sign excluded; ties go to even, and a
// value beyond the largest finite one gives the infinity pattern.
template <int kExp, int kMan>
uint32_t round_to_binary(uint64_t m, int e) {
  constexpr int kBias = (1 << (kExp - 1)) - 1;
  constexpr uint32_t kInf = ((1u << kExp) - 1) << kMan;
  const int top = 63 - __builtin_clzll(m) + e;  // m * 2^e lies in [2^top, 2^(top+1))
  if (top > kBias) return kInf;
  const bool normal = top >= 1 - kBias;
  const int last_place = (normal ? top : 1 - kBias) - kMan;  // exponent of the last kept bit
  const int shift = last_place - e;
  uint64_t q = 0;
  if (shift <= 0) {
    q = m << -shift;  // exact: at most kMan + 1 bits
  } else if (shift <= 64) {
    uint64_t kept = shift == 64 ? 0 : m >> shift;
    uint64_t rest = shift == 64 ? m : m & ((uint64_t{1} << shift) - 1);
    uint64_t half = uint64_t{1} << (shift - 1);
    q = kept + ((rest > half || (rest == half && (kept & 1))) ? 1 : 0);
  }  // else: below half of the smallest subnormal, rounds to zero
  // A normal q carries into the exponent by itself when it rounds up to 2^(kMan+1).
  uint32_t bits = normal ? (static_cast<uint32_t>(top + kBias - 1) << kMan) + static_cast<uint32_t>(q)
                         : static_cast<uint32_t>(q);
  return bits < kInf ? bits : kInf;
}

// Binary16 and bfloat16 patterns of a binary64 value or an integer, rounded
// once.
uint16_t f64_to_f16_bits(double v);
uint16_t f64_to_bf16_bits(double v);
uint16_t i64_to_f16_bits(int64_t v);
uint16_t u64_to_f16_bits(uint64_t v);
uint16_t i64_to_bf16_bits(int64_t v);
uint16_t u64_to_bf16_bits(uint64_t v);

namespace cast_detail {

// Truncation toward zero with saturation at I's bounds; NaN gives 0.
template <class I>
I saturating_truncate(double v) {
  using L = std::numeric_limits<I>;
  if (v != v) return 0;
  if constexpr (std::is_signed_v<I>) {
    constexpr double kLow = static_cast<double>(L::min());             // -2^(w-1), exact
    constexpr double kHighEnd = -static_cast<double>(L::min());        // 2^(w-1), exact
    if (v <= kLow) return L::min();
    if (v >= kHighEnd) return L::max();
  } else {
    constexpr double kHighEnd = static_cast<double>(L::max() / 2 + 1) * 2.0;  // 2^w, exact
    if (!(v > -1.0)) return 0;
    if (v >= kHighEnd) return L::max();
  }
  return static_cast<I>(v);  // in range: truncation is defined
}

// Binary64 to binary32, rounded once; beyond the finite range (from the
// midpoint between the largest float and 2^128 on) gives a signed infinity.
inline float narrow_to_f32(double v) {
  constexpr double kOverflow = 0x1.ffffffp127;
  if (v >= kOverflow) return std::numeric_limits<float>::infinity();
  if (v <= -kOverflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(v);
}

}  // namespace cast_detail

// Storage type, reader and writer of one element type.
template <ir::DataType T>
struct CastElement;

#define DOVRA_CAST_INTEGER(DT, C)                                                          \
  template <>                                                                              \
  struct CastElement<ir::DataType::DT> {                                                   \
    using Storage = C;                                                                     \
    static CastScalar load(C x) {                                                          \
      if constexpr (std::is_same_v<C, uint64_t>) return CastScalar::of_unsigned(x);        \
      else return CastScalar::of_signed(static_cast<int64_t>(x));                          \
    }                                                                                      \
    static C store(CastScalar s) {                                                         \
      if (s.kind == CastKind::Float) return cast_detail::saturating_truncate<C>(s.as_float()); \
      return static_cast<C>(s.payload); /* the low bits */                                 \
    }                                                                                      \
  };

DOVRA_CAST_INTEGER(Uint8, uint8_t)
DOVRA_CAST_INTEGER(Int8, int8_t)
DOVRA_CAST_INTEGER(Uint16, uint16_t)
DOVRA_CAST_INTEGER(Int16, int16_t)
DOVRA_CAST_INTEGER(Int32, int32_t)
DOVRA_CAST_INTEGER(Int64, int64_t)
DOVRA_CAST_INTEGER(Uint32, uint32_t)
DOVRA_CAST_INTEGER(Uint64, uint64_t)
#undef DOVRA_CAST_INTEGER

template <>
struct CastElement<ir::DataType::Bool> {
  using Storage = uint8_t;
  static CastScalar load(uint8_t x) { return CastScalar::of_signed(x != 0 ? 1 : 0); }
  static uint8_t store(CastScalar s) {
    if (s.kind == CastKind::Float) return s.as_float() != 0.0 ? 1 : 0;  // NaN is true
    return s.payload != 0 ? 1 : 0;
  }
};

template <>
struct CastElement<ir::DataType::Float64> {
  using Storage = double;
  static CastScalar load(double x) { return CastScalar::of_float(x); }  // bits kept
  static double store(CastScalar s) {
    switch (s.kind) {
      case CastKind::Float: return s.as_float();
      case CastKind::Signed: return static_cast<double>(s.as_signed());
      case CastKind::Unsigned: break;
    }
    return static_cast<double>(s.payload);
  }
};

template <>
struct CastElement<ir::DataType::Float32> {
  using Storage = float;
  static CastScalar load(float x) {
    // A signalling NaN comes out quiet, payload kept. Written out because the
    // compiler may fold a widening followed by a narrowing into nothing.
    uint32_t u = std::bit_cast<uint32_t>(x);
    if ((u & 0x7fffffffu) > 0x7f800000u) x = std::bit_cast<float>(u | 0x00400000u);
    return CastScalar::of_float(x);
  }
  static float store(CastScalar s) {
    switch (s.kind) {
      case CastKind::Float: return cast_detail::narrow_to_f32(s.as_float());
      case CastKind::Signed: return static_cast<float>(s.as_signed());
      case CastKind::Unsigned: break;
    }
    return static_cast<float>(s.payload);
  }
};

template <>
struct CastElement<ir::DataType::Float16> {
  using Storage = uint16_t;
  static CastScalar load(uint16_t x) { return CastScalar::of_float(f16_to_f32_value(x)); }
  static uint16_t store(CastScalar s) {
    switch (s.kind) {
      case CastKind::Float: return f64_to_f16_bits(s.as_float());
      case CastKind::Signed: return i64_to_f16_bits(s.as_signed());
      case CastKind::Unsigned: break;
    }
    return u64_to_f16_bits(s.payload);
  }
};

template <>
struct CastElement<ir::DataType::BFloat16> {
  using Storage = uint16_t;
  static CastScalar load(uint16_t x) { return CastScalar::of_float(bf16_to_f32_value(x)); }
  static uint16_t store(CastScalar s) {
    switch (s.kind) {
      case CastKind::Float: return f64_to_bf16_bits(s.as_float());
      case CastKind::Signed: return i64_to_bf16_bits(s.as_signed());
      case CastKind::Unsigned: break;
    }
    return u64_to_bf16_bits(s.payload);
  }
};

}  // namespace dovra::ep_cpu
