#include "dovra-ep-cpu/task_runtime/decode_dispatch.hpp"

#include <algorithm>
#include <limits>

namespace dovra::ep_cpu::task_runtime {

namespace {

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t product;
  if (__builtin_mul_overflow(a, b, &product)) return std::numeric_limits<uint64_t>::max();
  return product;
}

uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

}  // namespace

const NumaSplitPools* numa_decode_pools() {
  if (!decode_mode_numa_split()) return nullptr;
  return numa_split_pools();
}

const SpmdDecodePool* persistent_decode_pool() {
  if (!decode_mode_persistent()) return nullptr;
  return spmd_decode_pool();
}

bool gqa_rows_parallel(uint64_t rows, uint64_t p, uint64_t row_len) {
  if (rows < 2 || p < 2) return false;
  uint64_t rows_per_shard = ceil_div(rows, std::min(rows, p));
  return saturating_mul(saturating_mul(rows_per_shard, 4), row_len) >= 524288;
}

bool sdpa_rows_parallel(uint64_t rows, uint64_t row_cost) {
  return rows >= 2 && row_cost != 0 && saturating_mul(rows, row_cost) >= 4194304;
}

bool matmul_nbits_parallel(uint64_t n, uint64_t column_bytes, uint64_t p) {
  if (p < 2) return false;
  uint64_t work = saturating_mul(n, column_bytes);
  // Below 49 participants each needs 8 KiB of weights and may take two
  // slices; wider pools need 64 KiB each.
  bool narrow = p < 49;
  if (work < saturating_mul(narrow ? 8192 : 65536, p)) return false;
  uint64_t slices = std::min({narrow ? 2 * p : p, ceil_div(work, 32768), n});
  if (slices < 2) return false;
  return std::max<uint64_t>(ceil_div(n, slices), 16) < n;
}

}  // namespace dovra::ep_cpu::task_runtime
