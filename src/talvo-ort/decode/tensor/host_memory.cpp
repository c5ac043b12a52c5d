#include "talvo-ort/decode/tensor/host_memory.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "dovra-memory-governor/host_budget.hpp"

namespace talvo::ort {

uint64_t host_tensor_budget() {
  static const uint64_t budget = [] {
    auto cgroup = dovra::memory::cgroup_memory_limit("/");
    auto machine = dovra::memory::meminfo_memory_bytes("/");
    uint64_t limit = UINT64_MAX;
    if (cgroup) limit = std::min(limit, *cgroup);
    if (machine) limit = std::min(limit, *machine);
    return limit;
  }();
  return budget;
}

OrtError host_allocation_error(uint64_t bytes, const std::string& what) {
  return OrtError::invalid_argument(fmt::format(
      "cannot allocate {} bytes of host memory for {}: it exceeds what this process can allocate ({} bytes)",
      bytes, what, host_tensor_budget()));
}

}  // namespace talvo::ort
