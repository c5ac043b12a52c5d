#include "dovra-session/executor/state/switches.hpp"

#include <algorithm>
#include <charconv>
#include <string>

#include "dovra-support/env.hpp"

namespace dovra::session {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string trimmed_lower(std::string_view v) {
  while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_space(v.back())) v.remove_suffix(1);
  std::string out(v);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

std::optional<std::string_view> view(const std::optional<std::string>& v) {
  return v ? std::optional<std::string_view>(*v) : std::nullopt;
}

}  // namespace

bool parse_exact_on(std::optional<std::string_view> value) {
  if (!value) return false;
  if (*value == "1") return true;
  return value->size() == 4 && trimmed_lower(*value) == "true" && !is_space(value->front()) &&
         !is_space(value->back());
}

bool parse_default_on(std::optional<std::string_view> value,
                      std::initializer_list<std::string_view> off_words) {
  if (!value) return true;
  std::string v = trimmed_lower(*value);
  return std::find(off_words.begin(), off_words.end(), v) == off_words.end();
}

bool parse_trimmed_on(std::optional<std::string_view> value) {
  if (!value) return false;
  std::string v = trimmed_lower(*value);
  return v == "1" || v == "on" || v == "true";
}

bool parse_strict_on(std::optional<std::string_view> value) {
  return value && (*value == "1" || *value == "on" || *value == "true");
}

uint64_t parse_variants_per_node(std::optional<std::string_view> value) {
  constexpr uint64_t kDefault = 4;
  if (!value) return kDefault;
  std::string v = trimmed_lower(*value);
  std::string_view digits = v;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return kDefault;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || n == 0) return kDefault;
  return n;
}

uint64_t parse_prefetch_lookahead(std::optional<std::string_view> value) {
  constexpr uint64_t kDefault = 1;
  if (!value) return kDefault;
  std::string_view digits = *value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return kDefault;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return kDefault;
  return n;
}

bool profile_ops_enabled() {
  static const bool on = parse_exact_on(view(support::read_env("TALVO_PROFILE_OPS")));
  return on;
}

bool log_capture_segments_enabled() {
  static const bool on = parse_exact_on(view(support::read_env("TALVO_LOG_CAPTURE_SEGMENTS")));
  return on;
}

bool gqa_shape_ondevice_enabled() {
  static const bool on = parse_default_on(view(support::read_env("TALVO_GQA_SHAPE_ONDEVICE")),
                                          {"0", "no", "off", "false"});
  return on;
}

uint64_t kernel_cache_variants_per_node() {
  static const uint64_t n =
      parse_variants_per_node(view(support::read_env("DOVRA_KERNEL_CACHE_VARIANTS_PER_NODE")));
  return n;
}

ExecutorSwitches read_executor_switches() {
  ExecutorSwitches s;
  s.memo_enabled = parse_default_on(view(support::read_env("TALVO_DECODE_MEMO")), {"false", "off", "0"});
  s.memo_verify = parse_strict_on(view(support::read_env("TALVO_DECODE_MEMO_VERIFY")));
  s.compute_in_place =
      parse_default_on(view(support::read_env("TALVO_COMPUTE_IN_PLACE")), {"false", "off", "0"});
  s.scan_inline_single_trip =
      parse_trimmed_on(view(support::read_env("TALVO_SCAN_INLINE_SINGLE_TRIP")));
  s.prefetch_lookahead =
      parse_prefetch_lookahead(view(support::read_env("TALVO_WEIGHT_OFFLOAD_PREFETCH_LOOKAHEAD_NODES")));
  return s;
}

bool hetero_enabled() { return parse_trimmed_on(view(support::read_env("TALVO_HETERO"))); }

bool decode_memo_stats_requested() { return parse_strict_on(view(support::read_env("TALVO_DECODE_MEMO_STATS"))); }

}  // namespace dovra::session
