// How JSON values are written in messages and in JSON text.
#pragma once

#include <string>
#include <string_view>

#include "talvo-json/json_value.hpp"

namespace talvo::json {

// The shortest decimal text that reads back as the same value, laid out as
// JSON text writes it: whole numbers keep ".0" (3.0, 1000000000000000.0),
// small and large magnitudes take an exponent (1e-7, 1e16, 1.5e300).
// Non-finite values, which JSON cannot hold, are written NaN, inf and -inf.
std::string float_text(double v);

// What a message calls a value it found: "null", "boolean `true`",
// "integer `-3`", "floating point `3.0`", "string \"a\\nb\"", "sequence",
// "map".
std::string describe_number(const JsonNumber& n);
std::string describe_value(const JsonValue& v);
std::string describe_string(std::string_view s);

}  // namespace talvo::json
