#include "talvo-ort/names.hpp"

#include <algorithm>

#include "dovra-support/ascii.hpp"
#include "talvo-ort/env.hpp"
#include "talvo-runtime-config/text_rules.hpp"

namespace talvo::ort {

size_t count_key_inputs(const std::vector<OrtIoInfo>& inputs) {
  return static_cast<size_t>(std::count_if(inputs.begin(), inputs.end(), [](const OrtIoInfo& port) {
    std::string name = runtime_config::ascii_lowered(port.name);
    return name.size() >= 3 && name.compare(name.size() - 3, 3, "key") == 0;
  }));
}

void drop_shadowed_textproto_models(std::vector<std::string>& candidates, const std::set<std::string>& present) {
  std::erase_if(candidates, [&](const std::string& candidate) {
    size_t slash = candidate.find_last_of('/');
    size_t dot = candidate.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
    if (!dovra::support::ascii_iequals(std::string_view(candidate).substr(dot + 1), "textproto")) return false;
    std::string twin = candidate.substr(0, dot);
    return std::any_of(present.begin(), present.end(),
                       [&](const std::string& p) { return same_path_components(p, twin); });
  });
}

}  // namespace talvo::ort
