// Reading a whole JSON text into a JsonValue tree.
#pragma once

#include <string_view>

#include "talvo-json/text_reader.hpp"

namespace talvo::json {

// The text must hold exactly one value with nothing but whitespace after it.
// An object that names a key twice keeps the key's first place and its last
// value. Nesting deeper than 127 levels fails with "recursion limit exceeded".
JsonResult<JsonValue> parse_json(std::string_view text);

// One value at the reader's position, leaving the reader just after it.
JsonResult<void> parse_json_value(JsonTextReader& reader, JsonValue& out);

}  // namespace talvo::json
