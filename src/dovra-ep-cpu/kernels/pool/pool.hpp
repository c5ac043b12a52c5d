// Windowed and global pooling of (batch, channel) planes in f32.
//
// Every output value reduces the taps of its window in row-major kernel
// order, taps in the padding skipped: Average sums them in that order and
// divides by their count (or by the kernel volume when padding counts), Lp
// sums |v|^p and takes the p-th root, Max keeps the first strictly greater
// value (so NaN never wins and a window of padding gives -inf, index 0).
// Two-dimensional Average and Max without indices run row by row through
// the vector bodies, which apply the same taps in the same order to eight
// outputs at once; everything else walks the windows one output at a time.
// Planes are spread over the task pool.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include "dovra-support/cpu_features.hpp"

namespace dovra::ep_cpu::pool {

enum class PoolKind : uint8_t { Average = 0, Lp = 1, Max = 2 };

struct PoolGeometry {
  uint64_t planes = 0;
  std::vector<uint64_t> in, out, kernel, strides, dilations;  // per spatial axis
  std::vector<int64_t> pad_begin;
};

struct PoolOptions {
  PoolKind kind = PoolKind::Max;
  bool count_include_pad = false;     // Average
  bool column_major_indices = false;  // Max with indices
  int32_t p = 2;                      // Lp
};

// y holds planes * prod(out) values; `indices`, when not null, as many
// flat element indices into X (Max only).
void pool_planes(const PoolGeometry& g, const PoolOptions& o, const float* x, float* y,
                 int64_t* indices);

// One value per plane of `size` elements: the mean in index order, the
// largest non-NaN value (-inf for none), or the Lp norm; an empty plane
// gives -inf for Max and 0 otherwise.
void global_pool_planes(PoolKind kind, int32_t p, uint64_t planes, uint64_t size, const float* x,
                        float* y);

// |v|^p by binary exponentiation in f32.
float lp_power(float v, int32_t p);

// One output row of a two-dimensional window: output o reduces, from -inf
// (max) or 0 (sum), the taps of the kernel rows r < rows that fall inside
// the plane and the columns j < kw in order whose input column
// c = o*stride + j*dilation - pad lies in [0, width): a tap replaces the
// maximum only when strictly greater (NaN never wins), or is added. Reads
// stay below `x_end`.
struct PoolRow {
  const float* const* in;  // the input row each kernel row reads
  uint64_t rows = 0, kw = 0, out_w = 0, stride = 1, dilation = 1;
  int64_t pad = 0, width = 0;
  const float* x_end = nullptr;
};

inline float pool_row_output(const PoolRow& r, uint64_t o, bool max) {
  float acc = max ? -std::numeric_limits<float>::infinity() : 0.0f;
  const int64_t first = static_cast<int64_t>(o * r.stride) - r.pad;
  for (uint64_t k = 0; k < r.rows; ++k)
    for (uint64_t j = 0; j < r.kw; ++j) {
      const int64_t c = first + static_cast<int64_t>(j * r.dilation);
      if (c < 0 || c >= r.width) continue;
      const float v = r.in[k][c];
      acc = max ? (v > acc ? v : acc) : acc + v;
    }
  return acc;
}

// The row bodies (max_row, sum_row) compute a PoolRow; the vector ones
// reduce eight outputs at once in each output's own tap order. max_plane
// reduces n floats into a running maximum the same way, NaN ignored;
// mean8 averages eight planes, the vector body holding one plane per lane.
struct PoolVariant {
  std::string_view name;
  support::IsaTier tier;
  void (*max_row)(const PoolRow& row, float* y);
  void (*sum_row)(const PoolRow& row, float* y);
  float (*max_plane)(const float* x, uint64_t n);
  // y[p] = the f32 sum of plane p's `size` values in index order, divided
  // by size, for the 8 consecutive planes from x (size >= 1).
  void (*mean8)(const float* x, uint64_t size, float* y);
};

std::span<const PoolVariant> pool_variants();
const PoolVariant& best_pool_variant();

void f32_pool_max_row__scalar(const PoolRow& row, float* y);
void f32_pool_max_row__avx2(const PoolRow& row, float* y);
void f32_pool_sum_row__scalar(const PoolRow& row, float* y);
void f32_pool_sum_row__avx2(const PoolRow& row, float* y);
float f32_pool_max_plane__scalar(const float*, uint64_t);
float f32_pool_max_plane__avx2(const float*, uint64_t);
void f32_pool_mean8__scalar(const float* x, uint64_t size, float* y);
void f32_pool_mean8__avx2(const float* x, uint64_t size, float* y);

// The plane walkers, for tests that compare the two: `plane` is the plane's
// index among all planes (indices count from its first element).
void pool_plane_generic(const PoolGeometry& g, const PoolOptions& o, uint64_t plane,
                        const float* x, float* y, int64_t* indices);
void pool_plane_rows(const PoolVariant& v, const PoolGeometry& g, const PoolOptions& o,
                     const float* x, const float* x_end, float* y);

}  // namespace dovra::ep_cpu::pool
