// The IEEE 754 totalOrder relation on f32 values as a signed integer key:
// -NaN < -inf < negatives < -0 < +0 < positives < +inf < +NaN.
#pragma once

#include <cstdint>
#include <cstring>

namespace dovra::ep_cpu {

inline int32_t total_order_key(float v) {
  int32_t bits;
  std::memcpy(&bits, &v, 4);
  return bits < 0 ? bits ^ 0x7FFFFFFF : bits;
}

}  // namespace dovra::ep_cpu
