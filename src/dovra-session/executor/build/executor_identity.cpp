#include "dovra-session/executor/build/executor_identity.hpp"

#include <limits>

namespace dovra::session {

SessionResult<uint64_t> draw_unique(std::atomic<uint64_t>& counter, std::string_view exhausted) {
  uint64_t seen = counter.load(std::memory_order_relaxed);
  while (true) {
    if (seen == std::numeric_limits<uint64_t>::max())
      return support::err(SessionError::kernel_failed(std::string(exhausted)));
    if (counter.compare_exchange_weak(seen, seen + 1, std::memory_order_relaxed)) return seen;
  }
}

SessionResult<uint64_t> draw_instance_id(std::atomic<uint64_t>& counter) {
  return draw_unique(counter, "executor instance id space exhausted; refusing to wrap and create an ABA collision");
}

SessionResult<uint64_t> next_executor_instance_id() {
  static std::atomic<uint64_t> counter{1};
  return draw_instance_id(counter);
}

}  // namespace dovra::session
