// How drivers hand column ranges of one output row to a row-range body:
//   task_chunk_adapter  task t of T takes an even share of n columns (the
//                       first n mod T tasks one more); empty shares call
//                       nothing
//   task_range_adapter  the same split for a range-form body (start, end)
//   pool_claim_loop     each participant of the persistent decode pool
//                       claims ranges from a shared counter until none is
//                       left; empty ranges call nothing
// Bodies write only their own columns, so the only shared mutable datum is
// the counter.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "dovra-support/panic.hpp"

namespace dovra::ep_cpu::nbits {

struct ColumnRange {
  uint64_t start = 0;
  uint64_t length = 0;
  bool operator==(const ColumnRange&) const = default;
};

// Task t's share of n columns over `tasks` tasks; no tasks is a fault.
inline ColumnRange task_chunk(uint64_t n, uint64_t tasks, uint64_t t) {
  DOVRA_ASSERT(tasks != 0, "attempt to divide by zero");
  const uint64_t q = n / tasks, r = n % tasks;
  return ColumnRange{t * q + (t < r ? t : r), q + (t < r ? 1 : 0)};
}

template <class Env>
using RowRangeBody = void (*)(const Env&, uint64_t first_column, float* out, uint64_t count);
template <class Env>
using RangeFormBody = void (*)(const Env&, uint64_t start, uint64_t end);

template <class Env>
void task_chunk_adapter(RowRangeBody<Env> body, const Env& env, float* out, uint64_t n,
                        uint64_t tasks, uint64_t t) {
  const ColumnRange r = task_chunk(n, tasks, t);
  if (r.length != 0) body(env, r.start, out + r.start, r.length);
}

template <class Env>
void task_range_adapter(RangeFormBody<Env> body, const Env& env, uint64_t n, uint64_t tasks,
                        uint64_t t) {
  const ColumnRange r = task_chunk(n, tasks, t);
  if (r.length != 0) body(env, r.start, r.start + r.length);
}

template <class Env>
void pool_claim_loop(std::atomic<uint64_t>& counter, std::span<const ColumnRange> ranges,
                     float* out, RowRangeBody<Env> body, const Env& env) {
  for (;;) {
    const uint64_t i = counter.fetch_add(1, std::memory_order_seq_cst);
    if (i >= ranges.size()) return;
    const ColumnRange r = ranges[i];
    if (r.length != 0) body(env, r.start, out + r.start, r.length);
  }
}

}  // namespace dovra::ep_cpu::nbits
