// The reading layer's message texts, the integer types the readers take and
// the number conversions they share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace talvo::metadata {

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`": the allowed names in
// declaration order, as every unknown-name message lists them.
template <class Names, class NameOf>
std::string expected_names(const Names& names, NameOf name_of) {
  std::string out;
  const size_t n = std::size(names);
  if (n >= 3) out += "one of ";
  size_t i = 0;
  for (const auto& item : names) {
    if (i > 0) out += n == 2 ? " or " : ", ";
    out += '`';
    out += name_of(item);
    out += '`';
    ++i;
  }
  return out;
}

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(uint64_t count, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
// `expected` is the expected-name list; empty when the type has no names.
std::string unknown_field(std::string_view key, std::string_view expected);
std::string unknown_variant(std::string_view name, std::string_view expected);
// "1 element in sequence", "{n} elements in sequence".
std::string elements_in_sequence(uint64_t n);
// "variant index 0 <= i < 5", "field index 0 <= i < 2": what an integer that
// names a variant or a field by position must stay below.
std::string index_expectation(std::string_view what, uint64_t count);
// "data did not match any variant of untagged enum ScalarValue".
std::string untagged_mismatch(std::string_view type_name);

// Expectation texts of the generic readers.
inline constexpr std::string_view kExpectString = "a string";
inline constexpr std::string_view kExpectBoolean = "a boolean";
inline constexpr std::string_view kExpectSequence = "a sequence";
inline constexpr std::string_view kExpectMap = "a map";
inline constexpr std::string_view kExpectFieldIdentifier = "field identifier";
inline constexpr std::string_view kExpectVariantIdentifier = "variant identifier";
inline constexpr std::string_view kExpectUnit = "unit";
inline constexpr std::string_view kExpectFewerInArray = "fewer elements in array";
inline constexpr std::string_view kExpectStringOrMap = "string or map";
inline constexpr std::string_view kExpectSingleKeyMap = "map with a single key";
inline constexpr std::string_view kExpectAnyValue = "any value";

// A YAML node tagged "!name" met while a value is being buffered.
inline constexpr std::string_view kEnumInBuffer = "untagged and internally tagged enums do not support enum input";

// ---- integers ------------------------------------------------------------------

// An integer target: its short name (the expectation text) and its range.
struct IntegerType {
  std::string_view name;
  __int128 min;
  __int128 max;
};
inline constexpr IntegerType kU16{"u16", 0, UINT16_MAX};
inline constexpr IntegerType kU32{"u32", 0, UINT32_MAX};
inline constexpr IntegerType kU64{"u64", 0, UINT64_MAX};
inline constexpr IntegerType kUsize{"usize", 0, SIZE_MAX};
inline constexpr IntegerType kI32{"i32", INT32_MIN, INT32_MAX};
inline constexpr IntegerType kI64{"i64", INT64_MIN, INT64_MAX};

// An integer as a reader found it. `wide` marks one that needed more than 64
// bits (YAML reads up to 128), which messages name "as u128" or "as i128".
struct FoundInteger {
  bool negative = false;
  unsigned __int128 magnitude = 0;
  bool wide = false;

  static FoundInteger from_u64(uint64_t v) { return {false, v, false}; }
  static FoundInteger from_i64(int64_t v);
  // "integer `-3`", "integer `340282366920938463463374607431768211455` as u128"
  std::string describe() const;
  // The value when it lies in `type`'s range.
  std::optional<__int128> in_range(const IntegerType& type) const;
  double to_f64() const;
  float to_f32() const;
};

// A number read for a float target.
struct FoundNumber {
  bool is_integer = false;
  FoundInteger integer;
  double f64 = 0;

  double to_f64() const { return is_integer ? integer.to_f64() : f64; }
  // Integers convert straight to the nearest f32; floats narrow once.
  float to_f32() const;
};

// f64 to f32, rounding to nearest; magnitudes past the largest f32 (after
// rounding) become infinities of the same sign, NaN stays NaN.
float narrow_to_f32(double v);

}  // namespace talvo::metadata
