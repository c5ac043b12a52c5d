// Row softmax bodies and the drivers that run them over tensors: contiguous
// rows (split over the task pool when large), lines along a non-last axis,
// log-softmax, and the scaled and masked form attention scores use.
//
// Every body takes the row maximum first (a NaN element never becomes the
// maximum), so exp never overflows; a NaN in a row still reaches every
// output of that row through the sum.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "dovra-support/cpu_features.hpp"

namespace dovra::ep_cpu {

// One row of n elements from src into dst; src and dst may be the same
// memory.
using SoftmaxRowFn = void (*)(const float* src, float* dst, uint64_t n);

// The scalar body: library expf, one sum in element order.
void softmax_row__scalar(const float* src, float* dst, uint64_t n);
// The AVX2 + FMA body: a polynomial exp over groups of 8, eight lane sums
// folded pairwise; the last n mod 8 elements use library expf.
void softmax_row__avx2(const float* src, float* dst, uint64_t n);

// Log-softmax of `rows` contiguous rows of n elements each: per row the
// maximum, the f32 sum of exp(x - max) added one element after another in
// row order, l = log(sum), then (x - max) - l. The scalar body takes library
// expf; the AVX2 + FMA body computes the exponentials 8 at a time with the
// softmax polynomial (the last n mod 8 with library expf) and still adds
// them in row order: eight rows at a time go one per lane of a transposed
// tile, so one vector addition advances all eight chains; a tail of four
// rows or fewer runs the chains side by side in scalar registers. A row's
// bits do not depend on its neighbours.
using LogSoftmaxRowsFn = void (*)(const float* src, float* dst, uint64_t rows, uint64_t n);
void log_softmax_rows__scalar(const float* src, float* dst, uint64_t rows, uint64_t n);
void log_softmax_rows__avx2(const float* src, float* dst, uint64_t rows, uint64_t n);

struct LogSoftmaxRowsVariant {
  std::string_view name;
  support::IsaTier tier;
  LogSoftmaxRowsFn rows;
};
std::span<const LogSoftmaxRowsVariant> log_softmax_rows_variants();
LogSoftmaxRowsFn best_log_softmax_rows();

struct SoftmaxRowVariant {
  std::string_view name;
  support::IsaTier tier;
  SoftmaxRowFn row;
};
std::span<const SoftmaxRowVariant> softmax_row_variants();
// The best body the ISA tier allows.
SoftmaxRowFn best_softmax_row();

// An optional additive term broadcast over the score matrix: `dims` and
// `strides` (elements, 0 on broadcast dims) describe a view whose last dim
// runs along a row. No data means no mask.
struct SoftmaxMask {
  std::span<const float> data;
  std::span<const int64_t> strides;
  std::span<const uint64_t> dims;
};

// Softmax of consecutive rows of row_len elements (serial).
void softmax_rows(std::span<const float> src, std::span<float> dst, uint64_t row_len);
void softmax_rows_in_place(std::span<float> buf, uint64_t row_len);

// Softmax of every line of the [outer, axis_len, inner] array `in` into the
// same positions of `out`; large work runs on the pool (whole lines per
// task, so the bits do not depend on the split).
void softmax_axis(std::span<const float> in, std::span<float> out, uint64_t outer,
                  uint64_t axis_len, uint64_t inner);
// Log-softmax of every line: (x - max) - log(sum exp(x - max)), whole lines
// per task when the work is large.
void log_softmax_axis(std::span<const float> in, std::span<float> out, uint64_t outer,
                      uint64_t axis_len, uint64_t inner);

// Each row r of the [rows, row_len] matrix becomes softmax(x * scale + mask
// term), rows split over the pool when large.
void scaled_masked_softmax_rows(std::span<float> scores, uint64_t rows, uint64_t row_len,
                                const SoftmaxMask& mask, float scale);
// The whole rows of one chunk; first_row is the global index of its first
// row, which addresses the mask.
void scaled_masked_softmax_chunk(std::span<float> scores, uint64_t first_row, uint64_t row_len,
                                 const SoftmaxMask& mask, float scale);

// One dispatch-ledger entry for a softmax span of n elements when the
// ledger is on.
void record_softmax_dispatch(uint64_t n);

}  // namespace dovra::ep_cpu
