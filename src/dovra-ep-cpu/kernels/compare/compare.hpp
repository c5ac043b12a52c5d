// Element predicates of Equal, Greater, GreaterOrEqual, Less and
// LessOrEqual, and the f32 flat comparison bodies.
//
// Floats follow IEEE: every predicate with a NaN is false, -0 equals +0.
// Float16 and bfloat16 are compared on their 16-bit patterns, with the
// results IEEE gives for the widened values. Integers compare as the signed
// or unsigned numbers of their type.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "dovra-support/cpu_features.hpp"

namespace dovra::ep_cpu {

// Held by the ordered-comparison kernel; names the operator in messages.
enum class ComparisonKind : uint8_t { Greater = 0, GreaterOrEqual = 1, Less = 2, LessOrEqual = 3 };
std::string_view comparison_kind_name(ComparisonKind kind);

// The predicate a flat body evaluates (Equal and the four ordered kinds).
enum class CompareOp : uint8_t { Equal, Greater, GreaterOrEqual, Less, LessOrEqual };

template <CompareOp Op, class T>
inline bool compare_values(T x, T y) {
  if constexpr (Op == CompareOp::Equal) return x == y;
  else if constexpr (Op == CompareOp::Greater) return x > y;
  else if constexpr (Op == CompareOp::GreaterOrEqual) return x >= y;
  else if constexpr (Op == CompareOp::Less) return x < y;
  else return x <= y;
}

// NaN limits of the 16-bit float patterns: magnitudes above them are NaNs.
inline constexpr uint16_t kF16NanLimit = 0x7c00;
inline constexpr uint16_t kBF16NanLimit = 0x7f80;

// A 16-bit float comparison on the patterns, never widened: false with a
// NaN; otherwise an order key where -0 and +0 meet at 0 and the negatives
// run in reverse below it.
template <CompareOp Op, uint16_t kNanLimit>
inline bool compare_half(uint16_t x, uint16_t y) {
  if ((x & 0x7fff) > kNanLimit || (y & 0x7fff) > kNanLimit) return false;
  auto key = [](uint16_t v) {
    int32_t m = v & 0x7fff;
    return (v & 0x8000) != 0 ? -m : m;
  };
  return compare_values<Op>(key(x), key(y));
}

// out[i] = op(a[i], b[i * b_step]) as 0 or 1, b_step 0 or 1.
using F32CompareFn = void (*)(CompareOp op, const float* a, const float* b, uint64_t b_step,
                              uint8_t* out, uint64_t n);

struct CompareVariant {
  std::string_view name;
  support::IsaTier tier;
  F32CompareFn f32_compare;
};
std::span<const CompareVariant> compare_variants();

void f32_compare__scalar(CompareOp op, const float* a, const float* b, uint64_t b_step,
                         uint8_t* out, uint64_t n);
void f32_compare__avx2(CompareOp op, const float* a, const float* b, uint64_t b_step,
                       uint8_t* out, uint64_t n);
// The best body the ISA tier allows.
void f32_compare(CompareOp op, const float* a, const float* b, uint64_t b_step, uint8_t* out,
                 uint64_t n);

}  // namespace dovra::ep_cpu
