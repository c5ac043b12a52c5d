#include "dovra-ep-api/owner_identity.hpp"

#include <limits>

#include "dovra-support/panic.hpp"

namespace dovra::ep {

uint64_t take_owner_identity(std::atomic<uint64_t>& counter) {
  uint64_t current = counter.load();
  for (;;) {
    if (current == std::numeric_limits<uint64_t>::max())
      support::panic(
          "device validation owner identity space exhausted; refusing to wrap and create an ABA "
          "collision");
    if (counter.compare_exchange_weak(current, current + 1)) return current;
  }
}

uint64_t next_executor_owner_identity() {
  static std::atomic<uint64_t> counter{1};
  return take_owner_identity(counter);
}

uint64_t next_validation_owner_identity() {
  static std::atomic<uint64_t> counter{1};
  return take_owner_identity(counter);
}

}  // namespace dovra::ep
