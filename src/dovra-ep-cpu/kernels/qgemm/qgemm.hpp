// The exact 8-bit integer matrix product behind QLinearMatMul.
//
// acc[m, n] += sum over k of (a[m, k] - za[m]) * (b[k, n] - zb[n]), every
// sum wrapping modulo 2^32. A (M x K) and B (K x N) are row-major bytes read
// as Int8 or Uint8 each; za has M values and zb has N. Both bodies compute
// the product of the centred A with B as stored and then subtract
// rowsum[m] * zb[n], so they agree bit for bit: the AVX2 body widens both
// operands to 16 bits before the 16-bit multiply-add, which keeps every
// product and pair sum exact.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "dovra-support/cpu_features.hpp"

namespace dovra::ep_cpu::qgemm {

struct QgemmMatrix {
  const uint8_t* data = nullptr;
  uint64_t len = 0;
  bool is_signed = false;
};

// Callers pass N >= 1, exactly M*K and K*N bytes, M and N zero points and
// M*N accumulators. M = 0 or K = 0 leaves the accumulators as they are.
void qgemm_accumulate(QgemmMatrix a, QgemmMatrix b, std::span<const int32_t> za,
                      std::span<const int32_t> zb, uint64_t m, uint64_t k, uint64_t n,
                      std::span<int32_t> acc);

// One product after the row sums: acc += (A - za) * B, B not centred.
struct CentredProduct {
  QgemmMatrix a;
  QgemmMatrix b;
  std::span<const int32_t> za;
  uint64_t m = 0, k = 0, n = 0;
  int32_t* acc = nullptr;
};

// How the AVX2 body splits one product into tasks over row chunks and
// column tiles; task t covers row chunk t / col_tiles and column tile
// t % col_tiles.
struct QgemmTaskPlan {
  uint64_t tile_width = 0;
  uint64_t col_tiles = 1;
  uint64_t rows_per_task = 4;  // a multiple of 4
  uint64_t row_chunks = 1;
  bool fused = true;      // tasks read B in place instead of packing it
  bool parallel = false;  // tasks may run on the pool
  bool operator==(const QgemmTaskPlan&) const = default;
};

// The plan for a product on a pool of `threads`, with the fused-rows setting.
QgemmTaskPlan plan_qgemm(uint64_t m, uint64_t k, uint64_t n, uint64_t threads,
                         uint64_t fused_rows);

// One row of requantisation: out[c] = clamp(round(f32(acc[c]) * multiplier[c])
// + zero_point) as Int8 (`is_signed`) or Uint8; the zero point lies in the
// output type's range.
struct RequantRow {
  const int32_t* acc = nullptr;
  const float* multiplier = nullptr;
  uint64_t n = 0;
  int32_t zero_point = 0;
  bool is_signed = false;
};
void requantize_row(const RequantRow& row, uint8_t* out);

struct QgemmVariant {
  std::string_view name;
  support::IsaTier tier;
  void (*run)(const CentredProduct& p);
  void (*requantize)(const RequantRow& row, uint8_t* out);
};
std::span<const QgemmVariant> qgemm_variants();

void i8_qgemm__scalar(const CentredProduct& p);
void i8_qgemm__avx2(const CentredProduct& p);
void i32_requantize__scalar(const RequantRow& row, uint8_t* out);
void i32_requantize__avx2(const RequantRow& row, uint8_t* out);
// The AVX2 body under a given plan (tests force the fused and packed forms).
void i8_qgemm_planned__avx2(const CentredProduct& p, const QgemmTaskPlan& plan);

// One task of a plan; the pool's job entry calls it by index.
struct QgemmJob {
  const CentredProduct* product = nullptr;
  const uint32_t* packed_a = nullptr;  // ceil(K/2) words per row
  QgemmTaskPlan plan;
};
void qgemm_native_job(const QgemmJob& job, uint64_t task);

}  // namespace dovra::ep_cpu::qgemm
