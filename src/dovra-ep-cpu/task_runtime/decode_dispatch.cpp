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

thread_local uint64_t t_parallel_width = 0;

}  // namespace

uint64_t parallel_width_override() { return t_parallel_width; }

ScopedParallelWidth::ScopedParallelWidth(uint64_t width) : saved_(t_parallel_width) {
  t_parallel_width = width;
}
ScopedParallelWidth::~ScopedParallelWidth() { t_parallel_width = saved_; }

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
  return decode_column_split(n, column_bytes, p).has_value();
}

std::optional<uint64_t> decode_column_split(uint64_t n, uint64_t w, uint64_t threads) {
  if (threads < 2) return std::nullopt;
  uint64_t work = saturating_mul(n, w);
  // Below 49 threads each needs 8192 units and may take two ranges; wider
  // pools need 65536 each.
  bool narrow = threads < 49;
  if (work < saturating_mul(narrow ? 8192 : 65536, threads)) return std::nullopt;
  uint64_t chunks = std::min({narrow ? 2 * threads : threads, ceil_div(work, 32768), n});
  if (chunks < 2) return std::nullopt;
  uint64_t range = std::min(n, std::max<uint64_t>(ceil_div(n, chunks), 16));
  if (range == n) return std::nullopt;
  return range;
}

}  // namespace dovra::ep_cpu::task_runtime
