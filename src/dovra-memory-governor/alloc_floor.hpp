// The decision behind the measured cache floor, apart from the clock, so it
// can be checked with made-up timings.
#pragma once

#include <cstdint>
#include <functional>

namespace dovra::memory {

inline constexpr uint64_t kFloorProbeFirst = 262144;     // 256 KiB
inline constexpr uint64_t kFloorProbeLast = 268435456;   // 256 MiB
inline constexpr double kFreshPageCostNs = 60.0;         // per 4096-byte page

// Tries sizes from 256 KiB, doubling up to 256 MiB: warms up once with
// `round(size)` (its time ignored), times five rounds, and returns the first
// size whose median round costs at least 60 ns per page. `out_of_time` is
// asked before each size and after each timed round; when it says yes, or no
// size qualifies, the answer is 32 MiB.
uint64_t choose_alloc_cache_floor(const std::function<double(uint64_t size)>& round,
                                  const std::function<bool()>& out_of_time);

}  // namespace dovra::memory
