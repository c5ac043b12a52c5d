// UTF-8 validity, as protobuf string fields and text attributes require it.
#pragma once

#include <string_view>

namespace dovra::support {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);

}  // namespace dovra::support
