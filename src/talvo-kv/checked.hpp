// Byte and token arithmetic of the KV cache: limits saturate, accounting
// that must be exact is checked.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

namespace talvo::kv {

inline constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

inline uint64_t sat_add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? kU64Max : r;
}

inline uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? kU64Max : r;
}

inline uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

inline std::optional<uint64_t> checked_add(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

inline std::optional<uint64_t> checked_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

}  // namespace talvo::kv
