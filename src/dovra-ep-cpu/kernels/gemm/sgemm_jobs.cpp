#include "dovra-ep-cpu/kernels/gemm/sgemm_jobs.hpp"

namespace dovra::ep_cpu::gemm {

void par_for_erased_job(uint64_t count, const ErasedJob& job) {
  pool_for(count, [&](uint64_t i) { job.run(job.data, i); });
}

ErasedJob sgemm_f32_bt_erased(const SgemmJobArgs& args) {
  return ErasedJob{&args, [](const void* data, uint64_t i) {
                     sgemm_f32_bt_job(*static_cast<const SgemmJobArgs*>(data), i);
                   }};
}

void sum_rows_f32(const SumRowsArgs& args) {
  for (uint64_t i = args.first_row; i < args.end_row; ++i) {
    // -0.0 is the additive identity: a row of -0.0 values keeps its sign.
    float s = -0.0f;
    uint64_t first = saturating_mul(i, args.row_len);
    uint64_t end = std::min(args.len, first > UINT64_MAX - args.row_len ? UINT64_MAX
                                                                        : first + args.row_len);
    const float* v = args.input;
    uint64_t t = first;
    // Unrolled, but still one addition after another in index order.
    for (; t + 8 <= end; t += 8)
      s = (((((((s + v[t]) + v[t + 1]) + v[t + 2]) + v[t + 3]) + v[t + 4]) + v[t + 5]) +
           v[t + 6]) + v[t + 7];
    for (; t < end; ++t) s = s + v[t];
    args.out[i] = s;
  }
}

}  // namespace dovra::ep_cpu::gemm
