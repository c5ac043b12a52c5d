// The odometer over a product's output batch (internal to the matmul
// family's operator files).
#pragma once

#include <cstdint>
#include <functional>

#include "dovra-ep-cpu/ops/matmul.hpp"

namespace dovra::ep_cpu {

// Element offsets of one batch matrix of A, B and C.
struct BatchOffsets {
  uint64_t a = 0, b = 0, c = 0;
};

// Calls body for every output batch index in row-major order (one call for
// an empty batch); a false answer stops the walk.
void for_each_batch_matrix(const MatMulPlan& plan,
                           const std::function<bool(const BatchOffsets&)>& body);

// Whether the packed driver would run each matrix of the batch as a single
// task on the calling thread, so splitting over the items loses nothing.
bool batch_items_in_parallel(const MatMulPlan& plan, bool generic);

// A fault when [first, first + count) leaves [0, len).
void check_slice(uint64_t first, uint64_t count, uint64_t len, const char* what);

}  // namespace dovra::ep_cpu
