#include "dovra-ep-cpu/host_copy.hpp"

#include <algorithm>
#include <cstring>

namespace dovra::ep_cpu {

CopyPlan plan_host_copy(uint64_t n, uint64_t threshold, uint64_t pool_threads) {
  if (threshold == 0 || n < threshold || n == 0) return {};
  uint64_t c = std::clamp<uint64_t>(pool_threads, 1, 8);
  if (c < 2) return {};
  uint64_t chunk = n / c + (n % c != 0);
  return CopyPlan{n / chunk + (n % chunk != 0), chunk};
}

void copy_host_bytes(std::byte* dst, const std::byte* src, uint64_t n, const CopyPlan& plan,
                     task_runtime::WorkStealingPool& pool) {
  if (n == 0) return;  // an empty tensor's buffers may be null
  if (plan.chunk_bytes == 0) {
    std::memcpy(dst, src, n);
    return;
  }
  pool.parallel_for(plan.chunks, [&](uint64_t i) {
    uint64_t start = i * plan.chunk_bytes;
    std::memcpy(dst + start, src + start, std::min(plan.chunk_bytes, n - start));
  });
}

}  // namespace dovra::ep_cpu
