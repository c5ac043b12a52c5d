// Reductions over a set of axes of a row-major buffer: the arithmetic of the
// ten Reduce operators on float, double, i64 and boolean elements.
//
// Every output position folds its elements in increasing input order, one at
// a time, so a sum or product rounds the same way whether the work runs on
// one thread or is split across the task pool (a split never cuts one output
// position's elements apart).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace dovra::ep_cpu {

// What one output position computes; the numbering is the kernel's own.
enum class ReduceKind : uint8_t {
  Sum = 0,
  Max = 1,
  Min = 2,
  Prod = 3,
  SumSquare = 4,
  L1 = 5,
  L2 = 6,
  LogSum = 7,
  LogSumExp = 8,
  Mean = 9,
};

// The input's axes with size-1 axes dropped and neighbours of the same kind
// (reduced or kept) merged, which leaves the visiting order and every
// element's output position unchanged.
struct ReduceLayout {
  std::vector<uint64_t> dims;        // merged extents, never empty
  std::vector<uint8_t> reduced;      // 1 where the merged axis is reduced
  std::vector<uint64_t> out_stride;  // output stride of each merged axis (0 when reduced)
  uint64_t n_out = 1;                // product of the kept extents
  uint64_t n_red = 1;                // product of the reduced extents
  uint64_t elements = 1;             // n_out * n_red
};

// `mask` holds one byte per input axis, 1 when the axis is reduced.
ReduceLayout plan_reduce(std::span<const uint64_t> dims, std::span<const uint8_t> mask);

// The kept extents in axis order (the output's dims without keepdims).
std::vector<uint64_t> collect_kept_dims(std::span<const uint64_t> dims,
                                        std::span<const uint8_t> mask);

// n_out results of `kind` over `x` (layout.elements values, row-major).
// Mean divides by n_red, so a mean over no elements is 0 / 0 = NaN.
void reduce_f32(ReduceKind kind, const float* x, const ReduceLayout& layout, float* out);
void reduce_f64(ReduceKind kind, const double* x, const ReduceLayout& layout, double* out);
// Sum and Prod wrap modulo 2^64; Max and Min are the signed order.
void reduce_i64(ReduceKind kind, const int64_t* x, const ReduceLayout& layout, int64_t* out);
// Max is "any element non-zero", Min "every element non-zero"; results are 0 or 1.
void reduce_bool(ReduceKind kind, const uint8_t* x, const ReduceLayout& layout, uint8_t* out);

// Vector bodies of the f32 kinds (none for LogSumExp, whose exponentials
// come from the math library). Rows: acc[r] folds row r of `rows`
// consecutive rows of len elements. Lanes: acc[j] takes x[j] for j < n.
using ReduceRowsFn = void (*)(const float* x, uint64_t rows, uint64_t len, float* acc);
using ReduceLanesFn = void (*)(const float* x, uint64_t n, float* acc);
ReduceRowsFn reduce_rows_f32__avx2(ReduceKind kind);
ReduceLanesFn reduce_lanes_f32__avx2(ReduceKind kind);

}  // namespace dovra::ep_cpu
