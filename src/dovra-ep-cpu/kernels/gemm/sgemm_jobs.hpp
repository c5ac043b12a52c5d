// Parallel-for entries through which other kernels run one job body per
// index on the data-parallel pool, and the row sums the einsum kernel uses.
//
// Each entry binds the pool's parallel-for to one body and one record of
// shared, read-only arguments; bodies write disjoint parts of their output
// for distinct indices. The bodies belong to their own kernels (MatMulNBits
// decode columns, native int8 QGEMM tiles, GroupQueryAttention decode
// tasks): an entry calls the body by its name, found next to the record's
// type, so this module depends on none of them.
#pragma once

#include <cstdint>

#include "dovra-ep-cpu/kernels/gemm/pool.hpp"
#include "dovra-ep-cpu/kernels/gemm/sgemm.hpp"

namespace dovra::ep_cpu::gemm {

// Index i runs nbits_gemv_column_range(record, i*chunk, min((i+1)*chunk,
// total)) while i*chunk < total.
template <class Record>
void par_for_nbits_row_ranges(uint64_t count, uint64_t chunk, uint64_t total,
                              const Record& record) {
  pool_for(count, [&](uint64_t i) {
    uint64_t start = saturating_mul(i, chunk);
    if (start < total) nbits_gemv_column_range(record, start, std::min(total, start + chunk));
  });
}

// Index i runs qgemm_native_job(record, i).
template <class Record>
void par_for_qgemm_jobs(uint64_t count, const Record& record) {
  pool_for(count, [&](uint64_t i) { qgemm_native_job(record, i); });
}

// Index i runs gqa_decode_task_slice(record, i).
template <class Record>
void par_for_gqa_decode_tasks(uint64_t count, const Record& record) {
  pool_for(count, [&](uint64_t i) { gqa_decode_task_slice(record, i); });
}

// A job handed over without its type: the same pair can go to the CPU task
// pool's run_tasks or, when the calling thread has none, to the entry below.
struct ErasedJob {
  const void* data = nullptr;
  void (*run)(const void* data, uint64_t index) = nullptr;
};

void par_for_erased_job(uint64_t count, const ErasedJob& job);

// The transposed-B column-chunk job of the packed SGEMM as an erased job
// over `args` (which must outlive the run).
ErasedJob sgemm_f32_bt_erased(const SgemmJobArgs& args);

struct SumRowsArgs {
  float* out = nullptr;
  const float* input = nullptr;
  uint64_t len = 0;        // values in `input`
  uint64_t row_len = 0;    // c
  uint64_t first_row = 0;
  uint64_t end_row = 0;
};

// out[i] = input[i*c .. min((i+1)*c, len)) summed strictly in order from
// -0.0, for first_row <= i < end_row; on the calling thread.
void sum_rows_f32(const SumRowsArgs& args);

}  // namespace dovra::ep_cpu::gemm
