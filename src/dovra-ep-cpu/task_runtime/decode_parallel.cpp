#include "dovra-ep-cpu/task_runtime/decode_parallel.hpp"

namespace dovra::ep_cpu::task_runtime {

uint64_t current_parallelism() { return global_work_pool().thread_count(); }

}  // namespace dovra::ep_cpu::task_runtime
