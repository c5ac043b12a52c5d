#include "dovra-ep-cpu/task_runtime/decode_parallel.hpp"

#include <algorithm>

namespace dovra::ep_cpu::task_runtime {

uint64_t current_parallelism() {
  if (const SpmdDecodePool* pool = persistent_decode_pool()) return std::max<uint64_t>(pool->total_shards(), 1);
  return global_work_pool().thread_count();
}

}  // namespace dovra::ep_cpu::task_runtime
