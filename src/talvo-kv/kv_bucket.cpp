#include "talvo-kv/kv_bucket.hpp"

#include <algorithm>
#include <charconv>
#include <string>

#include "dovra-support/env.hpp"

namespace talvo::kv {

namespace {

constexpr uint64_t kDefaultMinBucket = 256;

uint64_t next_power_of_two(uint64_t n) {
  if (n <= 1) return 1;
  if (n > (uint64_t{1} << 63)) return UINT64_MAX;  // no power of two fits; the cap applies
  return uint64_t{1} << (64 - __builtin_clzll(n - 1));
}

}  // namespace

uint64_t parse_min_bucket(const std::optional<std::string_view>& text) {
  if (!text) return kDefaultMinBucket;
  std::string_view s = *text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() < '0' || s.front() > '9') return kDefaultMinBucket;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v == 0) return kDefaultMinBucket;
  return v;
}

uint64_t kv_bucket_size(uint64_t needed, uint64_t max_capacity) {
  if (max_capacity == 0) return 0;
  std::optional<std::string> env = dovra::support::read_env("TALVO_KV_MIN_BUCKET");
  uint64_t min_bucket =
      parse_min_bucket(env ? std::optional<std::string_view>(*env) : std::nullopt);
  return std::min(max_capacity, std::max(next_power_of_two(needed), min_bucket));
}

}  // namespace talvo::kv
