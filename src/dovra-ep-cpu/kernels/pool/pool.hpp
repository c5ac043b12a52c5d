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

// The row bodies: acc[o] = max(src[o*stride], acc[o]) (the tap wins only
// when strictly greater) or acc[o] = acc[o] + src[o*stride], for o < count;
// `readable` floats may be read from src. max_plane reduces n floats into
// a running maximum the same way, NaN ignored.
struct PoolVariant {
  std::string_view name;
  support::IsaTier tier;
  void (*max_taps)(float* acc, const float* src, uint64_t count, uint64_t stride,
                   uint64_t readable);
  void (*sum_taps)(float* acc, const float* src, uint64_t count, uint64_t stride,
                   uint64_t readable);
  float (*max_plane)(const float* x, uint64_t n);
};

std::span<const PoolVariant> pool_variants();
const PoolVariant& best_pool_variant();

void f32_pool_max_taps__scalar(float*, const float*, uint64_t, uint64_t, uint64_t);
void f32_pool_max_taps__avx2(float*, const float*, uint64_t, uint64_t, uint64_t);
void f32_pool_sum_taps__scalar(float*, const float*, uint64_t, uint64_t, uint64_t);
void f32_pool_sum_taps__avx2(float*, const float*, uint64_t, uint64_t, uint64_t);
float f32_pool_max_plane__scalar(const float*, uint64_t);
float f32_pool_max_plane__avx2(const float*, uint64_t);

// The plane walkers, for tests that compare the two: `plane` is the plane's
// index among all planes (indices count from its first element).
void pool_plane_generic(const PoolGeometry& g, const PoolOptions& o, uint64_t plane,
                        const float* x, float* y, int64_t* indices);
void pool_plane_rows(const PoolVariant& v, const PoolGeometry& g, const PoolOptions& o,
                     const float* x, const float* x_end, float* y);

}  // namespace dovra::ep_cpu::pool
