#include "dovra-ep-cpu/host_copy.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>

#include "dovra-support/env.hpp"

namespace dovra::ep_cpu {

std::optional<uint64_t> parse_byte_count(const std::string& text) {
  size_t first = text.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string::npos) return std::nullopt;
  size_t last = text.find_last_not_of(" \t\n\r\f\v");
  const char* begin = text.data() + first;
  const char* end = text.data() + last + 1;
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

uint64_t host_copy_parallel_min_bytes() {
  static const uint64_t value = [] {
    static support::EnvSwitch sw("TALVO_HOST_COPY_PARALLEL_MIN_BYTES");
    const auto& raw = sw.get();
    if (!raw) return kHostCopyParallelMinBytes;
    return parse_byte_count(*raw).value_or(kHostCopyParallelMinBytes);
  }();
  return value;
}

CopyPlan plan_host_copy(uint64_t n, uint64_t threshold, uint64_t pool_threads) {
  if (threshold == 0 || n < threshold || n == 0) return {};
  uint64_t c = std::clamp<uint64_t>(pool_threads, 1, 8);
  if (c < 2) return {};
  uint64_t chunk = n / c + (n % c != 0);
  return CopyPlan{n / chunk + (n % chunk != 0), chunk};
}

void copy_host_bytes(std::byte* dst, const std::byte* src, uint64_t n, const CopyPlan& plan,
                     const ep::TaskRuntimeHandle& runtime) {
  if (plan.chunk_bytes == 0) {
    std::memcpy(dst, src, n);
    return;
  }
  runtime.run_tasks(plan.chunks, [&](uint64_t i) {
    uint64_t start = i * plan.chunk_bytes;
    std::memcpy(dst + start, src + start, std::min(plan.chunk_bytes, n - start));
  });
}

}  // namespace dovra::ep_cpu
