// The byte bodies of And, Or, Xor and Not on Bool tensors: any non-zero
// byte is true, and every byte produced is 0 or 1.
#pragma once

#include <cstdint>
#include <cstring>

namespace dovra::ep_cpu {

enum class LogicalKind : uint8_t { And = 0, Or = 1, Xor = 2 };

inline uint8_t truth_byte(uint8_t x) { return x != 0 ? 1 : 0; }

// left is already 0 or 1.
template <LogicalKind Kind>
inline uint8_t logical_combine(uint8_t left, uint8_t x) {
  uint8_t y = truth_byte(x);
  if constexpr (Kind == LogicalKind::And) return left & y;
  else if constexpr (Kind == LogicalKind::Or) return left | y;
  else return left ^ y;
}

// out[i] = 1 where in[i] is 0, else 0; eight bytes per step.
inline void logical_not_bytes(const uint8_t* in, uint8_t* out, uint64_t n) {
  constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7full;
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, in + i, 8);
    // Bit 7 of each byte of `t` is set exactly when that byte of w is non-zero.
    uint64_t t = ((w & kLow7) + kLow7) | w;
    uint64_t r = (~t >> 7) & kOnes;
    std::memcpy(out + i, &r, 8);
  }
  for (; i < n; ++i) out[i] = in[i] == 0 ? 1 : 0;
}

}  // namespace dovra::ep_cpu
