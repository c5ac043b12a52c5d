// Saturating arithmetic and lock-free subtraction for the byte counters,
// which must never wrap.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>

namespace dovra::memory::detail {

inline uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<uint64_t>::max() : sum;
}

inline uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// Subtracts `bytes`, stopping at 0; never blocks, so destructors may call it.
inline void saturating_fetch_sub(std::atomic<uint64_t>& counter, uint64_t bytes) {
  uint64_t current = counter.load(std::memory_order_relaxed);
  while (!counter.compare_exchange_weak(current, saturating_sub(current, bytes),
                                        std::memory_order_acq_rel, std::memory_order_relaxed)) {
  }
}

}  // namespace dovra::memory::detail
