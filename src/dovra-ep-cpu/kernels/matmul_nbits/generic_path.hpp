// The generic MatMulNBits path: dequantise the weights to f32, then multiply
// in f32. Every other path must agree with it within the rounding of its own
// products.
//
//   M = 1   the dequant-nk rows (cached for constant weights) times the
//           activation row, through the decode-width wrapper
//   M > 1   non-constant 8-bit weights first try the 8-bit GEBP (panels
//           dequantised one at a time inside the packed SGEMM); then the
//           SIMD back end multiplies by the dequant-nk rows on the packed
//           SGEMM, or the generic back end (after another GEBP attempt) by
//           the dequant-kn matrix, which is never cached
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "dovra-ep-cpu/kernels/gemm/sgemm_nbits.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/form_cache.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/nbits_weights.hpp"

namespace dovra::ep_cpu::nbits {

// One call's operands: A as f32 (M rows of K) and the f32 result (M rows of
// N, written whole; its prior contents are never read).
struct NbitsCall {
  const NbitsGeometry& g;
  const NbitsWeightInputs& weights;
  bool constant_weights = false;
  NbitsFormCaches& caches;
  std::span<const float> a;
  uint64_t m = 0;
  std::span<float> result;
};

// The dequant-nk rows: from the kernel's cell for constant weights (built
// and placed on first use), else built for this call. Cached builds are
// timed as "dequant-nk", and so are uncached ones when `profile_uncached`.
// `just_initialized` is the cell's fault text.
ep::EpResult<std::shared_ptr<const PreparedBuffer<float>>> dequant_nk_rows(
    const NbitsCall& call, const char* just_initialized, bool profile_uncached);

// The dense single-row product y[n] = dot(W[n], x) over the rows of W ([N,
// K]), its output split into chunks on the decode worker pool.
void dense_gemv_decode_driver(std::span<const float> x, std::span<const float> w,
                              std::span<float> y, uint64_t k);

// The 8-bit GEBP: applies to 8-bit weights without g_idx, M >= 2, AVX2 and
// FMA, TALVO_CPU_MM_INT8_GEBP on, and weights readable in place with the
// sizes the geometry needs; answers whether it computed the result.
bool try_int8_gebp(const NbitsCall& call);

// The 8-bit product on the packed SGEMM: A packed once, column tiles
// dequantising their panels one depth block at a time. No bias.
void int8_gebp_tiles(std::span<const float> a, const gemm::NBitsWeightView& weights,
                     const gemm::BlockScaleView& scales, std::span<float> result, uint64_t m,
                     uint64_t k, uint64_t n);

// The dequant-nk rows on the packed SGEMM, tiles on the installed task
// runtime when it is ready, else on the data-parallel pool. Declines (false)
// when the generic GEMM back end is selected.
ep::EpResult<bool> run_nk_packed_sgemm(const NbitsCall& call);

// The whole generic path; no bias.
ep::EpResult<void> run_generic_path(const NbitsCall& call);

// A scale input read in place with its element kind, when it is contiguous.
std::optional<gemm::BlockScaleView> scale_view_in_place(const ep::TensorView& scales);

}  // namespace dovra::ep_cpu::nbits
