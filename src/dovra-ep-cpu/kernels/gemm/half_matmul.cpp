#include "dovra-ep-cpu/kernels/gemm/half_matmul.hpp"

#include <algorithm>
#include <vector>

#include "dovra-ep-cpu/kernels/gemm/bf16_dot.hpp"
#include "dovra-ep-cpu/kernels/gemm/half_gemm.hpp"
#include "dovra-ep-cpu/kernels/gemm/half_gemv.hpp"
#include "dovra-ep-cpu/kernels/gemm/pool.hpp"
#include "dovra-ep-cpu/kernels/gemm/sgemm.hpp"
#include "dovra-ep-cpu/pick_variant.hpp"
#include "dovra-support/panic.hpp"

namespace dovra::ep_cpu::gemm {
namespace {

constexpr uint64_t kPackedMinWeights = uint64_t{1} << 20;
constexpr uint64_t kDotChunkRows = 64;

// bfloat16 operands on AVX-512 BF16: B transposed once so both operands of
// every dot product are contiguous, then chunks of 64 rows of C through the
// dot-product kernel; both phases on the pool.
void bf16_dot_path(const uint16_t* a, uint64_t a_len, const uint16_t* b, uint64_t b_len, float* c,
                   uint64_t c_len, uint64_t m, uint64_t k, uint64_t n) {
  if (m == 0 || n == 0) return;
  if (k == 0) return std::fill(c, c + c_len, 0.0f);
  uint64_t kn = checked_size_mul(k, n);
  DOVRA_ASSERT(b_len >= kn && c_len >= checked_size_mul(m, n), "bf16 dot: B or C too short");
  std::vector<uint16_t> bt(kn, 0);
  pool_for(n, [&](uint64_t j) {
    for (uint64_t t = 0; t < k; ++t) bt[j * k + t] = b[t * n + j];
  });
  pool_for(div_ceil(m, kDotChunkRows), [&](uint64_t q) {
    uint64_t first = q * kDotChunkRows;
    uint64_t rows = std::min(kDotChunkRows, m - first);
    DOVRA_ASSERT(checked_size_mul(first + rows, k) <= a_len, "bf16 dot: A row chunk out of range");
    bf16_dot_kernel_4x4(a + first * k, bt.data(), c + first * n, rows, k, n);
  });
}

void packed_path(bool is_bf16, const uint16_t* a, uint64_t a_len, const uint16_t* b,
                 uint64_t b_len, float* c, uint64_t c_len, uint64_t m, uint64_t k, uint64_t n) {
  if (m == 0 || n == 0) return;
  if (k == 0) return std::fill(c, c + c_len, 0.0f);
  uint64_t mk = checked_size_mul(m, k);
  DOVRA_ASSERT(a_len >= mk, "half matmul: A is shorter than m*k");
  std::vector<float> wide(mk, 0.0f);
  widen_half_slice(is_bf16, a, mk, wide.data(), mk);
  std::vector<float> packed = sgemm_packed_a(wide.data(), wide.size(), m, k);
  std::vector<float>().swap(wide);
  SgemmJobArgs args = sgemm_packed_job_args(packed, c, m, k, n);
  args.b = b;
  args.b_len = b_len;
  // The AVX2 tier includes F16C, so both kinds widen 16 values at a time.
  args.half_mode = is_bf16 ? SgemmHalfMode::Bf16Simd : SgemmHalfMode::F16Simd;
  pool_for(div_ceil(n, args.width), [&](uint64_t job) { sgemm_half_job(args, job); });
}

}  // namespace

void half_matmul_x86(bool is_bf16, const uint16_t* a, uint64_t a_len, const uint16_t* b,
                     uint64_t b_len, float* c, uint64_t c_len, uint64_t m, uint64_t k,
                     uint64_t n) {
  if (is_bf16 && bf16_dot_path_available())
    return bf16_dot_path(a, a_len, b, b_len, c, c_len, m, k, n);
  if (picks_vector_body(sgemm_variants()) &&
      saturating_mul(k, n) >= kPackedMinWeights && half_gebp_switch_on())
    return packed_path(is_bf16, a, a_len, b, b_len, c, c_len, m, k, n);
  half_gemm(is_bf16, HalfOperand{a, a_len, k, 1}, HalfOperand{b, b_len, n, 1}, c, c_len, m, k, n);
}

}  // namespace dovra::ep_cpu::gemm
