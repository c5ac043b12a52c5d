#include "dovra-ep-cpu/kernels/gemm/qlinear_scratch.hpp"

#include <atomic>
#include <utility>

namespace dovra::ep_cpu::gemm {
namespace {

std::atomic<uint64_t> g_parked_bytes{0};

uint64_t bytes_of(const std::vector<int32_t>& v) { return uint64_t{v.capacity()} * 4; }

// Subtracts `bytes` unless the account holds less (it is advisory).
void unaccount(uint64_t bytes) {
  if (bytes == 0) return;
  uint64_t cur = g_parked_bytes.load();
  while (cur >= bytes && !g_parked_bytes.compare_exchange_weak(cur, cur - bytes)) {
  }
}

// Adds `bytes` when the total stays within the limit; the limit is checked
// again on every retry.
bool account(uint64_t bytes) {
  uint64_t cur = g_parked_bytes.load();
  for (;;) {
    if (cur > kQlinearScratchTotalMaxBytes || bytes > kQlinearScratchTotalMaxBytes - cur)
      return false;
    if (g_parked_bytes.compare_exchange_weak(cur, cur + bytes)) return true;
  }
}

struct ScratchSlot {
  std::vector<int32_t> parked;
  ~ScratchSlot() { unaccount(bytes_of(parked)); }
};

ScratchSlot& slot() {
  thread_local ScratchSlot s;
  return s;
}

}  // namespace

std::vector<int32_t> take_qlinear_scratch() {
  std::vector<int32_t> v = std::exchange(slot().parked, {});
  unaccount(bytes_of(v));
  return v;
}

std::vector<int32_t> park_qlinear_scratch(std::vector<int32_t> v) {
  return std::exchange(slot().parked, std::move(v));
}

void finish_qlinear_scratch(std::vector<int32_t> v) {
  const uint64_t bytes = bytes_of(v);
  if (bytes == 0 || bytes > kQlinearScratchMaxBytes || !account(bytes)) return;
  std::vector<int32_t> previous = park_qlinear_scratch(std::move(v));
  // A slot refilled between take and finish (not done by the kernel) loses
  // its old vector here; its bytes leave the account with it.
  unaccount(bytes_of(previous));
}

uint64_t parked_scratch_bytes() { return g_parked_bytes.load(); }

}  // namespace dovra::ep_cpu::gemm
