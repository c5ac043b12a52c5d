// The [N, K]-weight driver, its per-chunk kernel and the portable loop.
#include "dovra-ep-cpu/kernels/gemm/nk_gemm.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "dovra-ep-cpu/kernels/gemm/pool.hpp"
#include "dovra-ep-cpu/pick_variant.hpp"
#include "dovra-support/panic.hpp"

namespace dovra::ep_cpu::gemm {
namespace {

const NkGemmVariant kNkGemmVariants[] = {
    {"f32_gemm_nk__scalar", support::IsaTier::Scalar, gemm_nk_tiled_scalar_twin,
     gemm_nk_packed_scalar_twin, gemm_nk_micro_6x16_scalar_twin, gemm_nk_row_dot_scalar_twin},
    {"f32_gemm_nk__avx2", support::IsaTier::Avx2, gemm_nk_avx2_tiled, gemm_nk_avx2_packed,
     gemm_nk_micro_6x16, gemm_nk_row_dot},
};

bool avx2_fma() { return picks_vector_body(nk_gemm_variants()); }

// Shapes where one call over the whole matrix pays for packing W.
bool packed_kernel_fits(uint64_t m, uint64_t k, uint64_t n) {
  return k >= 8 && m >= 72 && n >= 16;
}

// Rows per chunk: ceil(m / 2T) rounded up to a multiple of 4, at most 64;
// a single thread takes the whole matrix when the packed kernel fits.
uint64_t nk_rows_per_chunk(uint64_t m, uint64_t k, uint64_t n, uint64_t threads) {
  if (threads <= 1) return avx2_fma() && packed_kernel_fits(m, k, n) ? m : std::min<uint64_t>(m, 64);
  uint64_t c = div_ceil(m, saturating_mul(2, threads));
  if (c < 2) return 1;
  return std::min<uint64_t>(64, (std::min<uint64_t>(c, 64) + 3) / 4 * 4);
}

void row_chunks(const float* a, uint64_t a_len, const float* w, uint64_t w_len, float* c,
                const NkSizes& s, uint64_t rows_per_chunk) {
  uint64_t chunk_len = rows_per_chunk * s.n;
  pool_for(div_ceil(s.c_len, chunk_len), [&](uint64_t q) {
    uint64_t first = q * chunk_len;
    uint64_t len = std::min(s.c_len, first + chunk_len) - first;
    uint64_t rows = len / s.n;
    uint64_t a_first = q * rows_per_chunk * s.k;
    check_gemm_range(a_first, rows * s.k, a_len, "matmul_nk_parallel: A rows out of range");
    gemm_nk_chunk(a + a_first, rows * s.k, w, w_len, c + first, len, rows, s.k, s.n);
  });
}

// Fewer rows than threads: each range's W rows are already contiguous, so a
// range computes its block of C privately and the caller copies it in.
void column_ranges(const float* a, uint64_t a_len, const float* w, uint64_t w_len, float* c,
                   const NkSizes& s, uint64_t threads) {
  uint64_t width = std::max<uint64_t>(1, div_ceil(s.n, threads));
  uint64_t ranges = div_ceil(s.n, width);
  std::vector<std::vector<float>> results(ranges);
  pool_for(ranges, [&](uint64_t r) {
    uint64_t first = r * width, wr = std::min(s.n - first, width);
    check_gemm_range(first * s.k, wr * s.k, w_len, "matmul_nk_parallel: W rows out of range");
    results[r].assign(checked_size_mul(s.m, wr), 0.0f);
    gemm_nk_chunk(a, a_len, w + first * s.k, wr * s.k, results[r].data(), results[r].size(), s.m,
                  s.k, wr);
  });
  for (uint64_t r = 0; r < ranges; ++r) {
    uint64_t first = r * width, wr = std::min(s.n - first, width);
    for (uint64_t i = 0; i < s.m; ++i) {
      check_gemm_range(i * s.n + first, wr, s.c_len, "matmul_nk_parallel: C columns out of range");
      check_gemm_range(i * wr, wr, results[r].size(), "matmul_nk_parallel: result out of range");
      std::memcpy(c + i * s.n + first, results[r].data() + i * wr, wr * sizeof(float));
    }
    std::vector<float>().swap(results[r]);
  }
}

bool packed_parallel_fits(uint64_t m, uint64_t k, uint64_t n, uint64_t threads) {
  return avx2_fma() && n >= 16 && m >= 72 && k >= 8 && k >= 2048 && m / 6 >= threads;
}

// Column tasks of whole 16-wide panels over the 6-aligned rows, then the
// leftover columns and rows one C row per job.
void packed_parallel(const float* a, const float* w, float* c, const NkSizes& s,
                     uint64_t threads) {
  const NkGemmVariant& v = pick_variant(kNkGemmVariants);
  uint64_t n16 = s.n / 16 * 16, m6 = s.m / 6 * 6;
  uint64_t limit = nk_packed_block_width(s.k, n16);
  uint64_t task_width = std::min(std::max<uint64_t>(16, n16 / threads / 16 * 16), limit);
  uint64_t tasks = div_ceil(n16, task_width);
  // Consecutive tasks of one worker share one packing buffer.
  uint64_t runs = std::min(tasks, threads);
  pool_for(runs, [&](uint64_t run) {
    uint64_t first = run * tasks / runs, end = (run + 1) * tasks / runs;
    std::vector<float> panels(checked_size_mul(s.k, task_width), 0.0f);
    for (uint64_t t = first; t < end; ++t) {
      uint64_t c0 = t * task_width, c1 = std::min(n16, c0 + task_width);
      gemm_nk_pack_panels16(w, panels.data(), s.k, c0, c1);
      v.micro_6x16(a, panels.data(), c, s.m, s.k, s.n, c0, (c1 - c0) / 16);
    }
  });
  if (n16 == s.n && m6 == s.m) return;
  // Each row's remainder is small; group rows so a task is worth handing off.
  uint64_t groups = std::min<uint64_t>(s.m, saturating_mul(2, threads));
  pool_for(groups, [&](uint64_t g) {
    for (uint64_t i = g * s.m / groups; i < (g + 1) * s.m / groups; ++i) {
      uint64_t start = i < m6 ? n16 : 0;
      if (start < s.n) v.row_dot(a + i * s.k, w, c + i * s.n, s.k, s.n, start);
    }
  });
}

}  // namespace

std::span<const NkGemmVariant> nk_gemm_variants() { return kNkGemmVariants; }

uint64_t nk_packed_block_width(uint64_t k, uint64_t n16) {
  uint64_t width = k > 8192 ? 16 : 524288 / (4 * std::max<uint64_t>(k, 1)) / 16 * 16;
  return std::min(width, n16);
}

uint64_t nk_tiled_block_width(uint64_t k) {
  uint64_t bytes = std::max<uint64_t>(saturating_mul(4, k), 1);
  return bytes <= 131072 ? 262144 / bytes / 2 * 2 : 2;
}

void gemm_nk_pack_panels16(const float* w, float* panels, uint64_t k, uint64_t c0, uint64_t c1) {
  if (c1 < c0 + 16) return;
  uint64_t count = (c1 - c0) / 16;
  for (uint64_t p = 0; p < count; ++p) {
    float* panel = panels + p * k * 16;
    for (uint64_t j = 0; j < 16; ++j) {
      const float* row = w + (c0 + 16 * p + j) * k;
      for (uint64_t t = 0; t < k; ++t) panel[t * 16 + j] = row[t];
    }
  }
}

void gemm_nk_portable(const float* a, uint64_t a_len, const float* w, uint64_t w_len, float* c,
                      uint64_t c_len, uint64_t m, uint64_t k, uint64_t n) {
  if (k == 0) {
    for (uint64_t i = 0; i < m; ++i) {
      check_gemm_range(i * n, n, c_len, "gemm_nk_chunk: C row out of range");
      std::fill(c + i * n, c + i * n + n, 0.0f);
    }
    return;
  }
  for (uint64_t i = 0; i < m; ++i) {
    check_gemm_range(i * k, k, a_len, "gemm_nk_chunk: A row out of range");
    check_gemm_range(i * n, n, c_len, "gemm_nk_chunk: C row out of range");
    const float* ar = a + i * k;
    for (uint64_t j = 0; j < n; ++j) {
      check_gemm_range(j * k, k, w_len, "gemm_nk_chunk: W row out of range");
      const float* wr = w + j * k;
      float s = 0.0f;
      uint64_t t = 0;
      for (; t + 4 <= k; t += 4)
        s = (((s + ar[t] * wr[t]) + ar[t + 1] * wr[t + 1]) + ar[t + 2] * wr[t + 2]) +
            ar[t + 3] * wr[t + 3];
      for (; t < k; ++t) s = s + ar[t] * wr[t];
      c[i * n + j] = s;
    }
  }
}

void gemm_nk_chunk(const float* a, uint64_t a_len, const float* w, uint64_t w_len, float* c,
                   uint64_t c_len, uint64_t m, uint64_t k, uint64_t n) {
  if (m == 0 || n == 0) return;
  if (!avx2_fma()) return gemm_nk_portable(a, a_len, w, w_len, c, c_len, m, k, n);
  const NkGemmVariant& v = pick_variant(kNkGemmVariants);
  if (packed_kernel_fits(m, k, n))
    v.packed(a, w, c, m, k, n);
  else
    v.tiled(a, w, c, m, k, n);
}

ep::EpResult<void> matmul_nk_parallel(const float* a, uint64_t a_len, const float* w,
                                      uint64_t w_len, float* c, const NkSizes& s) {
  if (s.m == 0 || s.n == 0) return support::ok;
  uint64_t threads = pool_threads();
  if (threads >= 2 && s.m < threads && s.n >= 2) {
    column_ranges(a, a_len, w, w_len, c, s, threads);
    return support::ok;
  }
  if (threads >= 2 && packed_parallel_fits(s.m, s.k, s.n, threads)) {
    packed_parallel(a, w, c, s, threads);
    return support::ok;
  }
  row_chunks(a, a_len, w, w_len, c, s, nk_rows_per_chunk(s.m, s.k, s.n, threads));
  return support::ok;
}

}  // namespace dovra::ep_cpu::gemm
