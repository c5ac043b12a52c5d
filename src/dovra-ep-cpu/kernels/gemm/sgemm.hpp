// The packed SGEMM: C[m, n] = A[m, k] * B with A and C row-major f32.
//
// A is packed once per call into 6-row panels (6 values of one depth step
// adjacent); the columns of C are cut into chunks of W = 16 * min(ceil(
// ceil(n/16) / 8T), 16) and each chunk is one job on the data-parallel pool.
// A job packs its columns of B into 16-wide panels one 256-deep block at a
// time and runs every A panel against every B panel through the 6x16 tile;
// the first block overwrites C, later blocks add, so C needs no zeroing.
// A single row of A takes the row-vector path, which packs nothing unless
// B is a constant weight already packed: it then walks B's panels.
//
// Each SIMD body has a scalar twin computing the same fused multiply-add
// chains in the same order, so the two give identical bits; the variant
// table lists both and the drivers take the best the ISA tier allows.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "dovra-support/cpu_features.hpp"

namespace dovra::ep_cpu::gemm {

inline constexpr uint64_t kSgemmMr = 6;
inline constexpr uint64_t kSgemmNr = 16;
inline constexpr uint64_t kSgemmKc = 256;
inline constexpr uint64_t kSgemmPanelFloats = kSgemmKc * kSgemmNr;  // 16 KiB

// How the half job widens a 16-bit B while packing it.
enum class SgemmHalfMode : uint8_t { F16Generic = 0, Bf16Generic = 1, F16Simd = 2, Bf16Simd = 3 };

// packed_a: depth step 0 of one A panel (6 floats per step); packed_b: step 0
// of one B panel (16 per step); c: the tile's top-left element, row stride
// ldc. Stores mr rows (<= 6) and nr columns (<= 16): C = tile when
// `overwrite`, else C += tile.
using SgemmTileFn = void (*)(const float* packed_a, const float* packed_b, float* c, uint64_t ldc,
                             uint64_t kc, uint64_t mr, uint64_t nr, bool overwrite);
// The same tile reading A in place: a points at depth step 0 of the tile's
// first row, rows lda apart. Rows past mr are never read.
using SgemmRowsTileFn = void (*)(const float* a, uint64_t lda, const float* packed_b, float* c,
                                 uint64_t ldc, uint64_t kc, uint64_t mr, uint64_t nr,
                                 bool overwrite);
// The same chains for two A panels (rows 0-5 from packed_a0, 6-11 from
// packed_a1) against the first 8 lanes of one B panel: the tile for a last
// column panel of at most 8 columns, which the 6x16 tile would run half
// empty. Stores mr0 (<= 6) rows at c and mr1 (<= 6, may be 0) rows at
// c + 6 * ldc, nr (<= 8) columns each.
using SgemmPairTileFn = void (*)(const float* packed_a0, const float* packed_a1,
                                 const float* packed_b, float* c, uint64_t ldc, uint64_t kc,
                                 uint64_t mr0, uint64_t mr1, uint64_t nr, bool overwrite);
// y[c0, c0 + w) = x[0, k) * W[k, n] restricted to those columns.
using SgemvChunkFn = void (*)(const float* x, const float* w, float* y, uint64_t k, uint64_t n,
                              uint64_t c0, uint64_t width);
// y[16 q0, min(n, 16 q1)) = x[0, k) * W over panels [q0, q1) of W's packed
// form (sgemm_prepack_b: panel q at q * 16k, depth step t at 16t). Every
// column is the row-vector chunk's chain, so the bits are the strided
// walk's: the fused form, and the separately rounded one for the last
// n mod 8 columns.
using SgemvPanelsFn = void (*)(const float* x, const float* panels, float* y, uint64_t k,
                               uint64_t n, uint64_t q0, uint64_t q1);
// Fills the ceil(w/16) panels of depth block [kb, kb + kc) from a 16-bit B
// [k, n] with row stride ldb, columns [c0, c0 + w); unused lanes become 0.
using PackHalfPanelsFn = void (*)(const uint16_t* b, uint64_t b_len, float* panels,
                                  uint64_t panels_len, uint64_t ldb, uint64_t kb, uint64_t kc,
                                  uint64_t c0, uint64_t w);

struct SgemmVariant {
  std::string_view name;
  support::IsaTier tier;
  SgemmTileFn tile;
  SgemmRowsTileFn tile_rows;
  SgemvChunkFn gemv_chunk;
  PackHalfPanelsFn pack_f16;
  PackHalfPanelsFn pack_bf16;
  SgemmPairTileFn tile_12x8;
  SgemvPanelsFn gemv_panels;
};

std::span<const SgemmVariant> sgemm_variants();
const SgemmVariant& best_sgemm_variant();

void f32_sgemm_6x16__scalar(const float*, const float*, float*, uint64_t, uint64_t, uint64_t,
                            uint64_t, bool);
void f32_sgemm_6x16__avx2(const float*, const float*, float*, uint64_t, uint64_t, uint64_t,
                          uint64_t, bool);
void f32_sgemm_6x16_rows__scalar(const float*, uint64_t, const float*, float*, uint64_t, uint64_t,
                                 uint64_t, uint64_t, bool);
void f32_sgemm_6x16_rows__avx2(const float*, uint64_t, const float*, float*, uint64_t, uint64_t,
                               uint64_t, uint64_t, bool);
void f32_sgemm_12x8__scalar(const float*, const float*, const float*, float*, uint64_t, uint64_t,
                            uint64_t, uint64_t, uint64_t, bool);
void f32_sgemm_12x8__avx2(const float*, const float*, const float*, float*, uint64_t, uint64_t,
                          uint64_t, uint64_t, uint64_t, bool);
void f32_sgemv_chunk__scalar(const float*, const float*, float*, uint64_t, uint64_t, uint64_t,
                             uint64_t);
void f32_sgemv_chunk__avx2(const float*, const float*, float*, uint64_t, uint64_t, uint64_t,
                           uint64_t);
void f32_sgemv_panels__scalar(const float*, const float*, float*, uint64_t, uint64_t, uint64_t,
                              uint64_t);
void f32_sgemv_panels__avx2(const float*, const float*, float*, uint64_t, uint64_t, uint64_t,
                            uint64_t);
void f16_pack_panels__scalar(const uint16_t*, uint64_t, float*, uint64_t, uint64_t, uint64_t,
                             uint64_t, uint64_t, uint64_t);
void f16_pack_panels__avx2(const uint16_t*, uint64_t, float*, uint64_t, uint64_t, uint64_t,
                           uint64_t, uint64_t, uint64_t);
void bf16_pack_panels__scalar(const uint16_t*, uint64_t, float*, uint64_t, uint64_t, uint64_t,
                              uint64_t, uint64_t, uint64_t);
void bf16_pack_panels__avx2(const uint16_t*, uint64_t, float*, uint64_t, uint64_t, uint64_t,
                            uint64_t, uint64_t, uint64_t);

// packed[p*6k + 6t + r] = A[(6p + r) * k + t] for rows below m; the padding
// rows of a short last panel keep the caller's zeros.
void sgemm_pack_a(const float* a, uint64_t a_len, float* packed, uint64_t packed_len, uint64_t m,
                  uint64_t k);
uint64_t sgemm_column_chunk_width(uint64_t n, uint64_t threads);

// A caller's own B: fills the panels of depth block [kb, kb + kc) for the
// columns [c0, c0 + w) of B, panel q (16 columns) at panels + q *
// kSgemmPanelFloats with depth step t at t * 16, every lane of every step
// written (lanes past w with 0). Used where B is computed rather than
// stored, so it is built one cache-sized block at a time.
using SgemmPackB = void (*)(const void* context, float* panels, uint64_t kb, uint64_t kc,
                            uint64_t c0, uint64_t w);

// Applied by a unit to its own block of C once every depth block is in:
// rows [r0, r1), columns [c0, c1), row stride ldc.
using SgemmFinish = void (*)(const void* context, float* c, uint64_t ldc, uint64_t r0,
                             uint64_t r1, uint64_t c0, uint64_t c1);

// A finish with its context; empty when `finish` is null.
struct SgemmEpilogue {
  SgemmFinish finish = nullptr;
  const void* context = nullptr;
  // On the whole of an m x n C (row stride n), on the calling thread.
  void apply_whole(float* c, uint64_t m, uint64_t n) const {
    if (finish != nullptr && m != 0 && n != 0) finish(context, c, n, 0, m, 0, n);
  }
};

// Shared, read-only arguments of the column-chunk jobs; job i owns columns
// [i*width, min(n, (i+1)*width)) of C for all m rows.
struct SgemmJobArgs {
  const SgemmVariant* variant = nullptr;
  uint64_t width = 0;
  uint64_t n = 0;
  float* c = nullptr;
  uint64_t k = 0;
  const void* b = nullptr;  // f32 or 16-bit words, by job
  uint64_t b_len = 0;       // elements
  SgemmHalfMode half_mode = SgemmHalfMode::F16Generic;
  uint64_t row_panels = 0;
  uint64_t m = 0;
  const float* packed_a = nullptr;
  uint64_t packed_a_len = 0;
  // Without a packed A the tiles read A in place (m rows of k values).
  const float* a = nullptr;
  uint64_t a_len = 0;
  // A B packed once ahead of the call (sgemm_prepack_b); the f32 jobs then
  // skip their own packing.
  const float* prepacked_b = nullptr;
  uint64_t prepacked_b_len = 0;
  // A B packed by the caller's function instead of read from `b`.
  SgemmPackB pack_b = nullptr;
  const void* pack_context = nullptr;
  // What each unit applies to its finished block of C, if anything.
  SgemmFinish finish = nullptr;
  const void* finish_context = nullptr;
};

// Fills the ceil(w/16) B panels of depth block [kb, kb + kc) with columns
// [c0, c0 + w), lanes past w zero; `args.b` is whatever the job packs from.
using SgemmPackFn = void (*)(const SgemmJobArgs& args, float* panels, uint64_t panels_len,
                             uint64_t kb, uint64_t kc, uint64_t c0, uint64_t w);
// The skeleton every column-chunk job shares, over row panels [p0, p1): a
// zero-filled buffer of ceil(w/16) panels per job, depth blocks of 256, row
// panels outer and column panels inner, the first block overwriting C.
void sgemm_column_job(const SgemmJobArgs& args, uint64_t job, SgemmPackFn pack, uint64_t p0,
                      uint64_t p1);

void sgemm_f32_job(const SgemmJobArgs& args, uint64_t job);     // B f32 [k, n]
void sgemm_f32_bt_job(const SgemmJobArgs& args, uint64_t job);  // B f32 [n, k]
void sgemm_half_job(const SgemmJobArgs& args, uint64_t job);    // B 16-bit [k, n]

// The f32 job over row panels [p0, p1) only; rows split this way compute
// every element exactly as the whole job does.
void sgemm_f32_job_rows(const SgemmJobArgs& args, uint64_t job, uint64_t p0, uint64_t p1);

// B [k, n] (or [n, k] when `transposed`) packed whole, the form the f32 jobs
// build one depth block at a time: ceil(n/16) panels of 16 * k floats, panel
// q holding B(t, 16q + l) at q*16k + 16t + l, lanes past n zero.
std::vector<float> sgemm_prepack_b(const float* b, uint64_t b_len, uint64_t k, uint64_t n,
                                   bool transposed);
inline uint64_t sgemm_prepacked_b_len(uint64_t k, uint64_t n) {
  return (n + kSgemmNr - 1) / kSgemmNr * kSgemmNr * k;
}

// The floats of a packed A: 6 * k * ceil(m/6).
inline uint64_t sgemm_packed_a_len(uint64_t m, uint64_t k) {
  return (m + kSgemmMr - 1) / kSgemmMr * kSgemmMr * k;
}
// A zero-filled buffer of 6 * k * ceil(m/6) floats holding the packed A.
std::vector<float> sgemm_packed_a(const float* a, uint64_t a_len, uint64_t m, uint64_t k);
// The same, its row panels packed in parallel on the data-parallel pool
// (each panel depends only on its own six rows); for a caller outside it.
std::vector<float> sgemm_packed_a_parallel(const float* a, uint64_t a_len, uint64_t m, uint64_t k);

// The job record of a column-chunk product C[m, n] over that packed A: the
// best tile and the chunk width for the pool's threads; the caller names B.
SgemmJobArgs sgemm_packed_job_args(const std::vector<float>& packed_a, float* c, uint64_t m,
                                   uint64_t k, uint64_t n);

// The SIMD back end of matmul_parallel_rows: m = 1 takes the row-vector
// path, otherwise pack A and run the f32 jobs. Handles m, n, k of 0.
// `prepacked_b`, when given, is B in the form of sgemm_prepack_b (length
// sgemm_prepacked_b_len); the result has the same bits either way, and
// where sgemm_reads_prepacked_b(m, n) holds B itself is never read (any
// storage form may stand in for it).
//
// Column chunks alone leave threads idle when n is small, so the driver
// also splits the row panels, and it groups jobs into tasks of a minimum
// amount of work so that small products do not pay for waking the pool.
// The tiles read A in place. `prepacked_a`, when given, is A in the form
// of sgemm_packed_a (length sgemm_packed_a_len), packed once by a caller
// whose A is constant; it serves every n, with the same bits. `epilogue`,
// when given, is applied to every element of C exactly once, after its sum
// is complete (by the thread that computed it, while its block is in cache).
void sgemm_f32(const SgemmVariant& v, const float* a, uint64_t a_len, const float* b,
               uint64_t b_len, float* c, uint64_t c_len, uint64_t m, uint64_t k, uint64_t n,
               const float* prepacked_b = nullptr, uint64_t prepacked_b_len = 0,
               const float* prepacked_a = nullptr, uint64_t prepacked_a_len = 0,
               SgemmEpilogue epilogue = {});

// sgemm_f32 with B supplied block by block through `pack` (m >= 1; no
// row-vector path, every row goes through the tiles). `finish`, when given,
// is applied to every element of C exactly once, after its sum is complete,
// by the thread that computed it while the block is still in cache.
void sgemm_f32_packed_by(const SgemmVariant& v, const float* a, uint64_t a_len, SgemmPackB pack,
                         const void* context, float* c, uint64_t c_len, uint64_t m, uint64_t k,
                         uint64_t n, const float* prepacked_a = nullptr,
                         uint64_t prepacked_a_len = 0, SgemmFinish finish = nullptr,
                         const void* finish_context = nullptr);

// Multiply-adds below which a product is not split at all, and the least a
// task is given when it is (a pool hand-off costs a few microseconds).
inline constexpr uint64_t kSgemmMinTaskFmas = uint64_t{1} << 19;

// Weights narrower than this keep the strided row-vector walk even when
// packed: a chunk reads their rows whole anyway, and a panel's zero lanes
// would add up to 15 columns to every row.
inline constexpr uint64_t kSgemvPanelsMinN = 64;
// Whether sgemm_f32 reads a prepacked B in an m x n product; callers pack
// only then.
inline bool sgemm_reads_prepacked_b(uint64_t m, uint64_t n) {
  return m >= 2 || n >= kSgemvPanelsMinN;
}

// y[n] = x[k] * W[k, n]; the caller guarantees the lengths. With `panels`
// (W packed by sgemm_prepack_b, `panels_len` floats) and n of at least
// kSgemvPanelsMinN, the chunks are runs of whole panels, each read as
// contiguous memory, and `w` is not read; the bits are those of the strided
// walk over W.
void sgemv_parallel(const SgemmVariant& v, const float* x, const float* w, float* y, uint64_t k,
                    uint64_t n, const float* panels = nullptr, uint64_t panels_len = 0);
// Chunks of the panel walk; chunk i takes panels [i*P/c, (i+1)*P/c). About
// two per thread, at least four panels each (a pool hand-off costs what 64
// columns of a short weight do), a multiple of the thread count when there
// are more chunks than threads (so none waits on a straggler's extra
// chunk), and one chunk of everything for one thread.
uint64_t sgemv_panel_chunks(uint64_t panels, uint64_t threads);

}  // namespace dovra::ep_cpu::gemm
