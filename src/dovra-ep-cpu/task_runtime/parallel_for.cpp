#include "dovra-ep-cpu/task_runtime/parallel_for.hpp"

#include <algorithm>

namespace dovra::ep_cpu::task_runtime {

namespace {

// a * b, or empty when it overflows.
std::optional<uint64_t> checked_mul(uint64_t a, uint64_t b) {
  uint64_t out;
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}

uint64_t saturating_double(uint64_t v) { return v > UINT64_MAX / 2 ? UINT64_MAX : 2 * v; }

RowBlockPlan finish_plan(uint64_t rows_per_block, uint64_t row_len, uint64_t n,
                         uint64_t participants) {
  RowBlockPlan plan;
  plan.rows_per_block = rows_per_block;
  uint64_t block_len = rows_per_block * row_len;
  DOVRA_ASSERT(block_len != 0, kChunkZeroText);
  plan.blocks = n / block_len + (n % block_len != 0);
  plan.tasks = std::min(saturating_double(participants), plan.blocks);
  plan.parallel = participants >= 2 && plan.tasks > 1;
  return plan;
}

}  // namespace

UnitRange balanced_task_range(uint64_t task, uint64_t tasks, uint64_t units) {
  DOVRA_ASSERT(tasks != 0, "a balanced split over zero tasks");
  uint64_t base = units / tasks, rem = units % tasks;
  uint64_t first = task * base + std::min(task, rem);
  return {first, first + base + (task < rem ? 1 : 0)};
}

uint64_t chunk_task_count(uint64_t chunks, uint64_t min_chunks_per_task, uint64_t participants) {
  if (participants < 2) return 1;
  uint64_t g = std::max<uint64_t>(min_chunks_per_task, 1);
  return std::min(saturating_double(participants), chunks / g);
}

RowBlockPlan plan_transpose_rows(uint64_t rows, uint64_t row_len, uint64_t n,
                                 uint64_t participants) {
  std::optional<uint64_t> total = checked_mul(rows, row_len);
  if (total && *total < kTransposeParallelMinElements) return {};
  if (rows < 2 || participants < 2) return {};
  uint64_t per_row = std::max<uint64_t>(row_len, 1);
  uint64_t rows_per_block =
      row_len > 65536 ? 1 : std::min(rows, 65536 / per_row + (65536 % per_row != 0));
  return finish_plan(rows_per_block, row_len, n, participants);
}

RowBlockPlan plan_softmax_rows(uint64_t rows, uint64_t cols, uint64_t n, uint64_t participants) {
  if (rows < 2) return {};
  std::optional<uint64_t> total = checked_mul(rows, cols);
  if (total && *total < kSoftmaxParallelMinElements) return {};
  if (participants < 2) return {};
  std::optional<uint64_t> row_bytes = checked_mul(cols, 4);
  uint64_t rows_per_block =
      row_bytes && *row_bytes <= 32768 ? std::min(rows, 32768 / *row_bytes) : 1;
  return finish_plan(rows_per_block, cols, n, participants);
}

}  // namespace dovra::ep_cpu::task_runtime
