#include "dovra-ep-cpu/ops/window_attributes.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "dovra-ep-cpu/attributes.hpp"
#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-support/text.hpp"

namespace dovra::ep_cpu {

ep::EpResult<AutoPad> read_auto_pad(const ir::Node& node, std::string_view op) {
  std::optional<std::string_view> text = lenient_str_attribute(node, "auto_pad");
  if (!text || *text == "NOTSET") return AutoPad::NotSet;
  if (*text == "SAME_UPPER") return AutoPad::SameUpper;
  if (*text == "SAME_LOWER") return AutoPad::SameLower;
  if (*text == "VALID") return AutoPad::Valid;
  return support::err(kernel_failed("{}: unsupported auto_pad {}", op, support::debug_str(*text)));
}

std::vector<int64_t> ints_or(const ir::Node& node, std::string_view name, uint64_t count,
                             int64_t fallback) {
  if (const std::vector<int64_t>* v = lenient_ints_attribute(node, name)) return *v;
  return std::vector<int64_t>(count, fallback);
}

bool all_at_least(const std::vector<int64_t>& values, uint64_t count, int64_t least) {
  return values.size() == count &&
         std::all_of(values.begin(), values.end(), [least](int64_t v) { return v >= least; });
}

}  // namespace dovra::ep_cpu
