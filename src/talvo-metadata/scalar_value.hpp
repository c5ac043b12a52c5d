// ScalarValue and LiteralValue: the document's untagged values.
//
// A ScalarValue is a boolean, a signed 64-bit integer, a 64-bit float or a
// string, tried in that order: true is a boolean, 7 and -7 integers, 7.0 and
// 1e3 floats, "7" text. A LiteralValue is one ScalarValue or a list of them.
// An unsigned integer past the signed 64-bit range is refused ("invalid
// value: integer `9223372036854775808`, expected i64") rather than turned
// into a float that may not hold it exactly.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "talvo-json/json_value.hpp"
#include "talvo-metadata/untagged.hpp"

namespace talvo::metadata {

struct ScalarValue {
  std::variant<bool, int64_t, double, std::string> value;
  friend bool operator==(const ScalarValue&, const ScalarValue&) = default;
};

struct LiteralValue {
  std::variant<ScalarValue, std::vector<ScalarValue>> value;
  friend bool operator==(const LiteralValue&, const LiteralValue&) = default;
};

const UntaggedSchema<ScalarValue>& untagged_schema(const ScalarValue*);
const UntaggedSchema<LiteralValue>& untagged_schema(const LiteralValue*);

// A boolean, an integer (unsigned when not negative), a float when finite and
// null otherwise, or a string.
json::JsonValue scalar_value_to_json_value(const ScalarValue& v);

// The writers of Untagged<ScalarValue> and Untagged<LiteralValue>: as
// scalar_value_to_json_value, except that a non-finite float is refused
// (null would read back as no value at all).
WriteResult write_untagged(const ScalarValue& v);
WriteResult write_untagged(const LiteralValue& v);

}  // namespace talvo::metadata
