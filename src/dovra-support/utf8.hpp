// UTF-8 validity, as protobuf string fields and text attributes require it,
// and encoding code points that escapes name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dovra::support {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);

// Appends the UTF-8 encoding of a code point (the caller passes a scalar value).
void append_utf8(std::string& out, uint32_t cp);

// `bytes` with each maximal invalid UTF-8 subsequence replaced by U+FFFD,
// the replacement that Unicode recommends (and Rust's from_utf8_lossy uses).
std::string lossy_utf8(std::string_view bytes);

}  // namespace dovra::support
