// Text of bytes that should be UTF-8 but may not be (file paths).
#pragma once

#include <string>
#include <string_view>

namespace dovra::loader {

// `bytes` with each maximal invalid UTF-8 subsequence replaced by U+FFFD,
// the replacement that Unicode recommends (and Rust's from_utf8_lossy uses).
std::string lossy_utf8(std::string_view bytes);

}  // namespace dovra::loader
