// The decode pools as a decode-time kernel sees them.
//
// A kernel with n independent work units (rows, heads, output columns) asks
// once per call:
//
//   if (const NumaSplitPools* nodes = numa_decode_pools())     // per-node form
//     nodes->dispatch(n, body);
//   else if (!run_on_persistent_pool(n, rule, body))           // the SPMD pool
//     ...general path (task pool, serial)...
//
// `rule(p)` is the kernel's size rule: whether n units are worth spreading
// over p participants (the size rules of the kernels that have one are
// below). `body(ShardRange)` must be safe on disjoint ranges at once; it
// always gets ranges that cover [0, n) exactly once, and a range is never
// empty. Both pools are built on the first call that needs them.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "dovra-ep-cpu/task_runtime/decode_mode.hpp"
#include "dovra-ep-cpu/task_runtime/decode_path.hpp"
#include "dovra-ep-cpu/task_runtime/first_touch_buffer.hpp"
#include "dovra-ep-cpu/task_runtime/numa_split.hpp"
#include "dovra-ep-cpu/task_runtime/spmd_dispatch.hpp"

namespace dovra::ep_cpu::task_runtime {

// The calling thread's decode thread budget: the thread count decode
// drivers split for in place of their pool's; 0 when unset.
uint64_t parallel_width_override();

// Sets the calling thread's budget for its lifetime and restores the
// previous one when it ends, also when a fault unwinds through it.
class ScopedParallelWidth {
 public:
  explicit ScopedParallelWidth(uint64_t width);
  ~ScopedParallelWidth();
  ScopedParallelWidth(const ScopedParallelWidth&) = delete;
  ScopedParallelWidth& operator=(const ScopedParallelWidth&) = delete;

 private:
  uint64_t saved_;
};

// The per-node pools, when this thread is in numa-split decode mode and they
// exist.
const NumaSplitPools* numa_decode_pools();

// The SPMD pool, when this thread is in persistent decode mode and the
// process has one.
const SpmdDecodePool* persistent_decode_pool();

enum class DecodeSchedule {
  Fixed,           // always fixed shards
  StealWhenAsked,  // steal tiles when the pool's schedule steals
};

// The persistent-pool path of a decode-time kernel: false, with nothing run,
// when this thread is not in persistent decode mode or there is no pool (the
// kernel takes its general path). Otherwise runs body over [0, n) and
// returns true: on the pool when total_shards > 1 and rule(total_shards)
// says parallel, else in one call on this thread.
template <class Rule, class Body>
bool run_on_persistent_pool(uint64_t n, Rule&& rule, Body&& body,
                            DecodeSchedule schedule = DecodeSchedule::Fixed) {
  const SpmdDecodePool* pool = persistent_decode_pool();
  if (pool == nullptr) return false;
  uint64_t p = pool->total_shards();
  if (p > 1 && rule(p)) {
    bool steal = schedule == DecodeSchedule::StealWhenAsked && pool->steal();
    spmd_dispatch(*pool, n, steal, body);
  } else if (n != 0) {
    body(ShardRange{0, n});
  }
  return true;
}

// ---- size rules: whether n units are worth p participants ----------------------------

// GroupQueryAttention rows of `row_len` f32 values: at least 512 KiB of
// output per participant.
bool gqa_rows_parallel(uint64_t rows, uint64_t p, uint64_t row_len);
// Scaled dot-product attention query rows of cost head size x attended length.
bool sdpa_rows_parallel(uint64_t rows, uint64_t row_cost);
// MatMulNBits output columns of `column_bytes` quantised weight bytes each.
bool matmul_nbits_parallel(uint64_t columns, uint64_t column_bytes, uint64_t p);

// The column split of one decode row: n columns of cost w each over
// `threads` threads. The range size S (16 <= S < n) when the row is worth
// splitting; empty for one serial call. Each thread must get 8192 units of
// work (65536 from 49 threads on), at most 2 ranges a thread below 49
// threads (1 from there), about one range per 32768 units.
std::optional<uint64_t> decode_column_split(uint64_t n, uint64_t w, uint64_t threads);

// ---- first-touch copies ---------------------------------------------------------------------

// Copies `source` (a whole number of rows per unit) on the SPMD pool, each
// participant first writing the rows of the shard it gets in later
// dispatches over the same number of units.
template <class T>
FirstTouchBuffer<T> spmd_first_touch_copy(const SpmdDecodePool& pool, std::span<const T> source,
                                          uint64_t units) {
  static_assert(sizeof(T) == 1 || sizeof(T) == 4, "first-touch copies are of 1- or 4-byte elements");
  FirstTouchBuffer<T> out(source.size());
  DOVRA_ASSERT(units != 0 && source.size() % units == 0, "first-touch copy units must divide the buffer");
  uint64_t per_unit = source.size() / units;
  T* dst = out.data();
  spmd_dispatch_fixed(pool, units, [&](ShardRange r) {
    std::memcpy(dst + r.start * per_unit, source.data() + r.start * per_unit,
                r.length * per_unit * sizeof(T));
  });
  return out;
}

// The weight preparation's copy of a freshly prepared buffer: node by node in
// numa-split mode, on the SPMD pool in persistent mode (serially on this
// thread when the pool has one shard or `units` is 0), and nothing outside
// decode mode (the prepared buffer is used as it is).
template <class T>
std::optional<FirstTouchBuffer<T>> decode_first_touch_copy(std::span<const T> source, uint64_t units) {
  if (const NumaSplitPools* nodes = numa_decode_pools())
    return numa_first_touch_copy(*nodes, source, units);
  const SpmdDecodePool* pool = persistent_decode_pool();
  if (pool == nullptr) return std::nullopt;
  if (pool->total_shards() > 1 && units != 0 && !source.empty())
    return spmd_first_touch_copy(*pool, source, units);
  FirstTouchBuffer<T> out(source.size());
  if (!source.empty()) std::memcpy(out.data(), source.data(), source.size() * sizeof(T));
  return out;
}

}  // namespace dovra::ep_cpu::task_runtime
