// The text rules of the generation layer's environment switches: Unicode
// white-space trimming and ASCII-only lowering.
#pragma once

#include <string>
#include <string_view>

namespace talvo::runtime_config {

// `text` without leading and trailing characters of the Unicode White_Space
// property. `text` must be valid UTF-8.
std::string_view trim_unicode(std::string_view text);

// A copy with ASCII letters A-Z lowered; every other byte kept.
std::string ascii_lowered(std::string_view text);

// A copy with ASCII letters a-z raised; every other byte kept.
std::string ascii_uppered(std::string_view text);

}  // namespace talvo::runtime_config
