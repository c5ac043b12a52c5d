#include "talvo-metadata/messages.hpp"

#include <cfloat>
#include <cmath>

#include <fmt/format.h>

namespace talvo::metadata {

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}
std::string invalid_length(uint64_t count, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", count, expected);
}
std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }
std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }
std::string unknown_field(std::string_view key, std::string_view expected) {
  if (expected.empty()) return fmt::format("unknown field `{}`, there are no fields", key);
  return fmt::format("unknown field `{}`, expected {}", key, expected);
}
std::string unknown_variant(std::string_view name, std::string_view expected) {
  if (expected.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
  return fmt::format("unknown variant `{}`, expected {}", name, expected);
}

std::string elements_in_sequence(uint64_t n) {
  if (n == 1) return "1 element in sequence";
  return fmt::format("{} elements in sequence", n);
}
std::string index_expectation(std::string_view what, uint64_t count) {
  return fmt::format("{} index 0 <= i < {}", what, count);
}
std::string untagged_mismatch(std::string_view type_name) {
  return fmt::format("data did not match any variant of untagged enum {}", type_name);
}

// ---- integers ------------------------------------------------------------------

FoundInteger FoundInteger::from_i64(int64_t v) {
  if (v >= 0) return from_u64(static_cast<uint64_t>(v));
  return {true, static_cast<unsigned __int128>(-static_cast<__int128>(v)), false};
}

std::string FoundInteger::describe() const {
  std::string digits;
  unsigned __int128 m = magnitude;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  } while (m != 0);
  std::string out = "integer `";
  if (negative) out += '-';
  out += digits;
  out += '`';
  if (wide) out += negative ? " as i128" : " as u128";
  return out;
}

std::optional<__int128> FoundInteger::in_range(const IntegerType& type) const {
  if (!negative) {
    if (magnitude > static_cast<unsigned __int128>(type.max)) return std::nullopt;
    return static_cast<__int128>(magnitude);
  }
  if (type.min >= 0 || magnitude > static_cast<unsigned __int128>(-type.min)) return std::nullopt;
  return -static_cast<__int128>(magnitude);
}

double FoundInteger::to_f64() const {
  const double m = static_cast<double>(magnitude);
  return negative ? -m : m;
}

float FoundInteger::to_f32() const {
  // Magnitudes from 2^128 - 2^103 on round past the largest f32; the cast
  // itself would be undefined for them.
  constexpr unsigned __int128 kRoundsToInfinity =
      ~static_cast<unsigned __int128>(0) - (static_cast<unsigned __int128>(1) << 103) + 1;
  const float m = magnitude >= kRoundsToInfinity ? INFINITY : static_cast<float>(magnitude);
  return negative ? -m : m;
}

float FoundNumber::to_f32() const { return is_integer ? integer.to_f32() : narrow_to_f32(f64); }

float narrow_to_f32(double v) {
  if (std::isnan(v)) return static_cast<float>(v);
  // Halfway between FLT_MAX and the next power of two rounds up to infinity.
  constexpr double kOverflow = 0x1.ffffffp127;
  const double m = std::fabs(v);
  if (m >= kOverflow) return v > 0 ? INFINITY : -INFINITY;
  if (m > FLT_MAX) return v > 0 ? FLT_MAX : -FLT_MAX;
  return static_cast<float>(v);
}

}  // namespace talvo::metadata
