// The variant table and the scalar reference bodies of the pooling rows.
#include <limits>

#include "dovra-ep-cpu/kernels/pool/pool.hpp"
#include "dovra-ep-cpu/pick_variant.hpp"

namespace dovra::ep_cpu::pool {
namespace {

const PoolVariant kPoolBodiesVariants[] = {
    {"f32_pool__scalar", support::IsaTier::Scalar, f32_pool_max_row__scalar,
     f32_pool_sum_row__scalar, f32_pool_max_plane__scalar, f32_pool_mean8__scalar},
    {"f32_pool__avx2", support::IsaTier::Avx2, f32_pool_max_row__avx2, f32_pool_sum_row__avx2,
     f32_pool_max_plane__avx2, f32_pool_mean8__avx2},
};

}  // namespace

std::span<const PoolVariant> pool_variants() { return kPoolBodiesVariants; }
const PoolVariant& best_pool_variant() { return pick_variant(kPoolBodiesVariants); }

void f32_pool_max_row__scalar(const PoolRow& row, float* y) {
  for (uint64_t o = 0; o < row.out_w; ++o) y[o] = pool_row_output(row, o, true);
}

void f32_pool_sum_row__scalar(const PoolRow& row, float* y) {
  for (uint64_t o = 0; o < row.out_w; ++o) y[o] = pool_row_output(row, o, false);
}

float f32_pool_max_plane__scalar(const float* x, uint64_t n) {
  float best = -std::numeric_limits<float>::infinity();
  for (uint64_t i = 0; i < n; ++i) best = x[i] > best ? x[i] : best;
  return best;
}

void f32_pool_mean8__scalar(const float* x, uint64_t size, float* y) {
  // The planes' chains interleave so they do not wait on one another.
  float acc[8] = {};
  for (uint64_t i = 0; i < size; ++i)
    for (uint64_t p = 0; p < 8; ++p) acc[p] += x[p * size + i];
  for (uint64_t p = 0; p < 8; ++p) y[p] = acc[p] / static_cast<float>(size);
}

}  // namespace dovra::ep_cpu::pool
