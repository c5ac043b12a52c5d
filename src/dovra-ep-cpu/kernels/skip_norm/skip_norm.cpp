#include "dovra-ep-cpu/kernels/skip_norm/skip_norm.hpp"
#include "dovra-ep-cpu/kernels/skip_norm/skip_norm_body512.hpp"
#include "dovra-ep-cpu/pick_variant.hpp"
#include "dovra-ep-cpu/kernels/strided/strided.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace dovra::ep_cpu {
namespace {

const AddSkipVariant kSkipNormVariants[] = {
    {"f32_add_skip_sum_squares__scalar", support::IsaTier::Scalar, add_skip_sum_squares__scalar},
    {"f32_add_skip_sum_squares__avx2", support::IsaTier::Avx2, add_skip_sum_squares__avx2},
    {"f32_add_skip_sum_squares__avx512", support::IsaTier::Avx512, add_skip_sum_squares__avx512},
};


}  // namespace

float add_skip_sum_squares__scalar(const float* x, const float* skip, const float* bias,
                                     float* dst, uint64_t n) {
  auto sum_at = [&](uint64_t j) {
    float s = skip[j] + x[j];
    return bias != nullptr ? s + bias[j] : s;
  };
  float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (int k = 0; k < 8; ++k) {
      float s = sum_at(i + k);
      dst[i + k] = s;
      float sq = s * s;
      acc[k] += sq;
    }
  float total = acc[0];
  for (int k = 1; k < 8; ++k) total += acc[k];
  for (; i < n; ++i) {
    float s = sum_at(i);
    dst[i] = s;
    float sq = s * s;
    total += sq;
  }
  return total;
}

float add_skip_sum_squares__avx512_emulated(const float* x, const float* skip, const float* bias,
                                            float* dst, uint64_t n) {
  return add_skip_sum_squares_512<Emulated512>(x, skip, bias, dst, n);
}

std::span<const AddSkipVariant> add_skip_variants() { return kSkipNormVariants; }

AddSkipSumSquaresFn best_add_skip_sum_squares() {
  return pick_variant(kSkipNormVariants).body;
}

ep::EpResult<std::vector<uint64_t>> skip_broadcast_strides(std::span<const uint64_t> skip_dims,
                                                           std::span<const uint64_t> x_dims) {
  auto refuse = [&] {
    return support::err(ep::EpError::kernel_failed(fmt::format(
        "SkipSimplifiedLayerNormalization: skip shape {} is not broadcastable to input shape {}",
        dims_text(skip_dims), dims_text(x_dims))));
  };
  size_t rank = x_dims.size(), q = skip_dims.size();
  if (q > rank) return refuse();
  std::vector<uint64_t> strides(rank, 0);
  uint64_t inner = 1;
  for (size_t s = q; s-- > 0;) {
    uint64_t sd = skip_dims[s], xd = x_dims[rank - q + s];
    if (sd == 1) {
      strides[rank - q + s] = 0;
    } else if (sd == xd) {
      strides[rank - q + s] = inner;
    } else {
      return refuse();
    }
    inner *= sd;
  }
  return strides;
}

}  // namespace dovra::ep_cpu
