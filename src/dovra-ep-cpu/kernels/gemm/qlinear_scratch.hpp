// The QLinearMatMul accumulator kept between calls: each thread parks at
// most one i32 vector in its own slot, and one process-wide account bounds
// the bytes (capacity * 4) parked over all threads.
//
// A call takes the vector (its bytes leave the account), uses it, and hands
// it back through `finish_qlinear_scratch`, which parks it when it is at
// most 32 MiB and the account stays within 128 MiB, and frees it otherwise.
// A thread that ends takes its parked bytes off the account, so the total
// never counts memory that no longer exists.
#pragma once

#include <cstdint>
#include <vector>

namespace dovra::ep_cpu::gemm {

inline constexpr uint64_t kQlinearScratchMaxBytes = 33554432;         // one parked vector
inline constexpr uint64_t kQlinearScratchTotalMaxBytes = 134217728;   // all parked vectors

// Removes the calling thread's parked vector (empty when none) and takes its
// bytes off the account.
std::vector<int32_t> take_qlinear_scratch();
// Puts `v` into the calling thread's slot and returns what was there.
std::vector<int32_t> park_qlinear_scratch(std::vector<int32_t> v);
// The end of a call: park `v` when the limits allow, else free it.
void finish_qlinear_scratch(std::vector<int32_t> v);

// The account's current value.
uint64_t parked_scratch_bytes();

}  // namespace dovra::ep_cpu::gemm
