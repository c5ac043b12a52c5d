// Two small provider helpers the session and provider code share.
#pragma once

#include <optional>
#include <string>

#include "talvo-ort/session/providers.hpp"

namespace talvo::ort {

// Whether the provider's vendor text, ASCII-lowered, contains "nvidia".
bool provider_is_nvidia(const ResolvedProvider& provider);

// Appends (key, value) when a value is given and no key in `options` equals
// `key` ignoring ASCII case.
void push_option_if_absent(OptionList& options, const std::string& key, const std::optional<std::string>& value);

}  // namespace talvo::ort
