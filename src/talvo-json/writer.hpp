// Writing a JsonValue as compact JSON text.
#pragma once

#include <string>

#include "talvo-json/json_value.hpp"

namespace talvo::json {

// No whitespace between tokens; object members in their stored order;
// strings escaped as JSON requires (control characters as \b \f \n \r \t or
// \u00xx); floats in their shortest round-trip form (3.0, 1e-7), a non-finite
// float as null. Trees of any depth are written without recursion.
std::string write_json(const JsonValue& value);
void write_json(const JsonValue& value, std::string& out);
void write_json_string(std::string_view text, std::string& out);

}  // namespace talvo::json
