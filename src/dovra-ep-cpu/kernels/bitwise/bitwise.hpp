// The element functions of BitwiseAnd, BitwiseOr, BitwiseXor, BitwiseNot and
// BitShift; a signed type and the unsigned type of its width give the same
// bits.
#pragma once

#include <cstdint>
#include <type_traits>

namespace dovra::ep_cpu {

enum class BitwiseKind : uint8_t { BitwiseAnd = 0, BitwiseOr = 1, BitwiseXor = 2 };
enum class ShiftDirection : uint8_t { Left = 0, Right = 1 };

template <BitwiseKind Kind, class T>
inline T bitwise_combine(T x, T y) {
  if constexpr (Kind == BitwiseKind::BitwiseAnd) return static_cast<T>(x & y);
  else if constexpr (Kind == BitwiseKind::BitwiseOr) return static_cast<T>(x | y);
  else return static_cast<T>(x ^ y);
}

template <class T>
inline T bitwise_complement(T x) {
  return static_cast<T>(~x);
}

// A logical shift of an unsigned value; a count of the width or more gives
// 0 (the C++ shift would be undefined there).
template <ShiftDirection Dir, class T>
inline T shift_value(T x, T count) {
  static_assert(std::is_unsigned_v<T>);
  constexpr unsigned kWidth = sizeof(T) * 8;
  if (count >= kWidth) return 0;
  if constexpr (Dir == ShiftDirection::Left) return static_cast<T>(x << count);
  else return static_cast<T>(x >> count);
}

}  // namespace dovra::ep_cpu
