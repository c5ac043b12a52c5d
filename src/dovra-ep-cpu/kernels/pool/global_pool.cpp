// The global pools: one value per plane.
#include <algorithm>
#include <cmath>
#include <limits>

#include "dovra-ep-cpu/kernels/pool/pool.hpp"
#include "dovra-ep-cpu/task_runtime/parallel_for.hpp"

namespace dovra::ep_cpu::pool {
namespace {

constexpr uint64_t kGlobalPoolLanes = 8;
constexpr uint64_t kMinTaskElements = 65536;

// The means of `count` (<= 8) consecutive planes, each sum in index order.
void mean_planes(const PoolVariant& v, const float* x, uint64_t size, uint64_t count, float* y) {
  if (count == kGlobalPoolLanes) return v.mean8(x, size, y);
  for (uint64_t p = 0; p < count; ++p) {
    float acc = 0.0f;
    for (uint64_t i = 0; i < size; ++i) acc += x[p * size + i];
    y[p] = acc / static_cast<float>(size);
  }
}

float lp_plane(const float* x, uint64_t size, int32_t p) {
  float sum = 0.0f;
  for (uint64_t i = 0; i < size; ++i) sum += lp_power(x[i], p);
  return std::pow(sum, 1.0f / static_cast<float>(p));
}

}  // namespace

void global_pool_planes(PoolKind kind, int32_t p, uint64_t planes, uint64_t size, const float* x,
                        float* y) {
  if (size == 0) {
    std::fill(y, y + planes, kind == PoolKind::Max ? -std::numeric_limits<float>::infinity() : 0.0f);
    return;
  }
  const PoolVariant& v = best_pool_variant();
  // Chunks of whole lane groups, so the interleaved means stay full.
  const uint64_t per = kGlobalPoolLanes * std::max<uint64_t>(1, kMinTaskElements / (kGlobalPoolLanes * size));
  task_runtime::parallel_for_chunks(planes, per, 1, [&](uint64_t first, uint64_t end) {
    const uint64_t lo = first * per, hi = std::min(planes, end * per);
    switch (kind) {
      case PoolKind::Average:
        for (uint64_t pl = lo; pl < hi; pl += kGlobalPoolLanes)
          mean_planes(v, x + pl * size, size, std::min(kGlobalPoolLanes, hi - pl), y + pl);
        break;
      case PoolKind::Max:
        for (uint64_t pl = lo; pl < hi; ++pl) y[pl] = v.max_plane(x + pl * size, size);
        break;
      case PoolKind::Lp:
        for (uint64_t pl = lo; pl < hi; ++pl) y[pl] = lp_plane(x + pl * size, size, p);
        break;
    }
  });
}

}  // namespace dovra::ep_cpu::pool
