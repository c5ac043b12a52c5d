// The generic f32 back end and the driver every f32 product goes through.
#include <algorithm>
#include <cstring>
#include <vector>

#include "dovra-ep-cpu/kernels/gemm/backend.hpp"
#include "dovra-ep-cpu/kernels/gemm/f32_gemm.hpp"
#include "dovra-ep-cpu/kernels/gemm/pool.hpp"
#include "dovra-ep-cpu/kernels/gemm/sgemm.hpp"
#include "dovra-support/panic.hpp"

namespace dovra::ep_cpu::gemm {
namespace {

constexpr uint64_t kScalarDepthBlock = 256;

// One tile of up to 4x4 over depth steps [kb, kb + kc): C += A * B.
void scalar_tile(const float* a, const float* b, float* c, uint64_t i0, uint64_t ri, uint64_t j0,
                 uint64_t cj, uint64_t kb, uint64_t kc, uint64_t k, uint64_t n) {
  float acc[4][4] = {};
  if (ri == 4 && cj == 4) {
    // The full tile, written out so the accumulators stay in registers.
    for (uint64_t t = kb; t < kb + kc; ++t) {
      const float* brow = b + t * n + j0;
      for (int r = 0; r < 4; ++r) {
        float av = a[(i0 + r) * k + t];
        for (int x = 0; x < 4; ++x) acc[r][x] = acc[r][x] + av * brow[x];
      }
    }
  } else {
    for (uint64_t t = kb; t < kb + kc; ++t) {
      const float* brow = b + t * n + j0;
      for (uint64_t r = 0; r < ri; ++r) {
        float av = a[(i0 + r) * k + t];
        for (uint64_t x = 0; x < cj; ++x) acc[r][x] = acc[r][x] + av * brow[x];
      }
    }
  }
  for (uint64_t r = 0; r < ri; ++r)
    for (uint64_t x = 0; x < cj; ++x) c[(i0 + r) * n + j0 + x] += acc[r][x];
}

}  // namespace

uint64_t checked_size_mul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  DOVRA_ASSERT(!__builtin_mul_overflow(a, b, &r), "capacity overflow");
  return r;
}

void gemm_f32_scalar_4x4(const float* a, uint64_t a_len, const float* b, uint64_t b_len, float* c,
                         uint64_t c_len, uint64_t rows, uint64_t k, uint64_t n) {
  if (c_len != 0) std::memset(c, 0, c_len * sizeof(float));
  if (k == 0 || rows == 0 || n == 0) return;
  // Every index a tile touches lies inside these three ranges; checking them
  // once per call keeps the inner loops free of branches.
  check_gemm_range(0, checked_size_mul(rows, k), a_len, "gemm_f32_scalar_4x4: A index out of range");
  check_gemm_range(0, checked_size_mul(k, n), b_len, "gemm_f32_scalar_4x4: B index out of range");
  check_gemm_range(0, checked_size_mul(rows, n), c_len, "gemm_f32_scalar_4x4: C index out of range");
  for (uint64_t kb = 0; kb < k; kb += kScalarDepthBlock) {
    uint64_t kc = std::min(kScalarDepthBlock, k - kb);
    for (uint64_t i0 = 0; i0 < rows; i0 += 4)
      for (uint64_t j0 = 0; j0 < n; j0 += 4)
        scalar_tile(a, b, c, i0, std::min<uint64_t>(4, rows - i0), j0,
                    std::min<uint64_t>(4, n - j0), kb, kc, k, n);
  }
}

namespace {

// Row chunks of about ceil(m / 2T) rows, in multiples of 4, at most 64.
uint64_t generic_rows_per_chunk(uint64_t m, uint64_t threads) {
  if (threads <= 1) return std::min<uint64_t>(m, 64);
  uint64_t c = div_ceil(m, saturating_mul(2, threads));
  if (c < 2) return 1;
  return std::min<uint64_t>(64, (std::min<uint64_t>(c, 64) + 3) / 4 * 4);
}

void generic_row_path(const float* a, uint64_t a_len, const float* b, uint64_t b_len, float* c,
                      uint64_t c_len, uint64_t m, uint64_t k, uint64_t n, uint64_t threads) {
  uint64_t rows_per_chunk = generic_rows_per_chunk(m, threads);
  uint64_t chunk_len = rows_per_chunk * n;
  pool_for(div_ceil(c_len, chunk_len), [&](uint64_t q) {
    uint64_t first = q * chunk_len;
    uint64_t len = std::min(c_len, first + chunk_len) - first;
    uint64_t rows = len / n;
    uint64_t a_first = q * rows_per_chunk * k;
    check_gemm_range(a_first, rows * k, a_len, "matmul_parallel_rows: A rows out of range");
    gemm_f32_scalar_4x4(a + a_first, rows * k, b, b_len, c + first, len, rows, k, n);
  });
}

// Fewer rows than threads: each job gathers a range of B's columns and
// computes that block of C privately; the caller copies the blocks in.
void generic_column_path(const float* a, uint64_t a_len, const float* b, uint64_t b_len,
                         float* c, uint64_t c_len, uint64_t m, uint64_t k, uint64_t n,
                         uint64_t threads) {
  uint64_t width = std::max<uint64_t>(1, div_ceil(n, threads));
  uint64_t ranges = div_ceil(n, width);
  std::vector<std::vector<float>> results(ranges);
  pool_for(ranges, [&](uint64_t r) {
    uint64_t s = r * width, w = std::min(n - s, width);
    std::vector<float> gathered(checked_size_mul(k, w));
    for (uint64_t t = 0; t < k; ++t) {
      check_gemm_range(s + t * n, w, b_len, "matmul_parallel_rows: B column range out of range");
      std::memcpy(gathered.data() + t * w, b + s + t * n, w * sizeof(float));
    }
    results[r].assign(checked_size_mul(m, w), 0.0f);
    gemm_f32_scalar_4x4(a, a_len, gathered.data(), gathered.size(), results[r].data(),
                        results[r].size(), m, k, w);
  });
  for (uint64_t r = 0; r < ranges; ++r) {
    uint64_t s = r * width, w = std::min(n - s, width);
    for (uint64_t i = 0; i < m; ++i) {
      check_gemm_range(i * n + s, w, c_len, "matmul_parallel_rows: C column range out of range");
      std::memcpy(c + i * n + s, results[r].data() + i * w, w * sizeof(float));
    }
    std::vector<float>().swap(results[r]);
  }
}

}  // namespace

void matmul_generic_f32(const float* a, uint64_t a_len, const float* b, uint64_t b_len, float* c,
                        uint64_t c_len, uint64_t m, uint64_t k, uint64_t n) {
  if (m == 0 || n == 0) return;
  uint64_t threads = pool_threads();
  if (m < threads && n >= 2)
    generic_column_path(a, a_len, b, b_len, c, c_len, m, k, n, threads);
  else
    generic_row_path(a, a_len, b, b_len, c, c_len, m, k, n, threads);
}

ep::EpResult<void> matmul_parallel_rows(bool generic, const float* a, uint64_t a_len,
                                        const float* b, uint64_t b_len, float* c, uint64_t c_len,
                                        uint64_t m, uint64_t k, uint64_t n,
                                        const float* prepacked_b, uint64_t prepacked_b_len,
                                        const float* prepacked_a, uint64_t prepacked_a_len,
                                        SgemmEpilogue epilogue) {
  if (dispatch_ledger_enabled())
    record_dispatch_ledger_entry(
        DispatchLedgerEntry{"f32", pool_threads(), m, n, k, 0, ledger_isa_tier(), 0});
  if (generic) {
    matmul_generic_f32(a, a_len, b, b_len, c, c_len, m, k, n);
    epilogue.apply_whole(c, m, n);
  } else {
    sgemm_f32(best_sgemm_variant(), a, a_len, b, b_len, c, c_len, m, k, n, prepacked_b,
              prepacked_b_len, prepacked_a, prepacked_a_len, epilogue);
  }
  return support::ok;
}

}  // namespace dovra::ep_cpu::gemm
