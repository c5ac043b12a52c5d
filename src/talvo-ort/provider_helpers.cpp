#include "talvo-ort/provider_helpers.hpp"

#include "dovra-support/ascii.hpp"
#include "talvo-runtime-config/text_rules.hpp"

namespace talvo::ort {

bool provider_is_nvidia(const ResolvedProvider& provider) {
  const auto& vendor = provider.identity.vendor;
  return vendor && runtime_config::ascii_lowered(*vendor).find("nvidia") != std::string::npos;
}

void push_option_if_absent(OptionList& options, const std::string& key, const std::optional<std::string>& value) {
  if (!value) return;
  for (const auto& [k, v] : options)
    if (dovra::support::ascii_iequals(k, key)) return;
  options.emplace_back(key, *value);
}

}  // namespace talvo::ort
