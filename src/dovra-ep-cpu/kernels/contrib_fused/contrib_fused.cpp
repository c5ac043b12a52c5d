#include "dovra-ep-cpu/kernels/contrib_fused/contrib_fused.hpp"

#include <fmt/format.h>

#include "dovra-ep-cpu/pick_variant.hpp"
#include "dovra-support/cpu_features.hpp"
#include "dovra-support/panic.hpp"

namespace dovra::ep_cpu {

ep::EpResult<uint64_t> check_bias_last_dim(std::string_view op, std::span<const uint64_t> x_dims,
                                           uint64_t bias_count) {
  if (x_dims.empty())
    return support::err(
        ep::EpError::kernel_failed(fmt::format("{}: X must have rank at least 1", op)));
  uint64_t last = x_dims.back();
  if (bias_count != last)
    return support::err(ep::EpError::kernel_failed(fmt::format(
        "{}: bias has {} elements, expected last dimension {}", op, bias_count, last)));
  return last;
}

void skip_bias_rows__scalar(const float* x, const float* skip, const float* bias, float* dst,
                            uint64_t n, uint64_t period) {
  // Adding +0.0 without a bias turns a -0.0 sum into +0.0, as adding a zero
  // bias would.
  if (bias == nullptr) {
    for (uint64_t i = 0; i < n; ++i) {
      float t = x[i] + skip[i];
      dst[i] = t + 0.0f;
    }
    return;
  }
  for (uint64_t r = 0; r < n; r += period)
    for (uint64_t j = 0; j < period && r + j < n; ++j) {
      float t = x[r + j] + skip[r + j];
      dst[r + j] = t + bias[j];
    }
}

namespace {

struct SkipBiasVariant {
  std::string_view name;
  support::IsaTier tier;
  void (*body)(const float* x, const float* skip, const float* bias, float* dst, uint64_t n,
               uint64_t period);
};

const SkipBiasVariant kContribFusedVariants[] = {
    {"f32_skip_bias_rows__scalar", support::IsaTier::Scalar, &skip_bias_rows__scalar},
    {"f32_skip_bias_rows__avx2", support::IsaTier::Avx2, &skip_bias_rows__avx2},
};

}  // namespace

void skip_bias_sum_into(std::span<const float> x, std::span<const float> skip,
                        std::optional<std::span<const float>> bias, std::span<float> s) {
  DOVRA_ASSERT(x.size() == skip.size() && s.size() == x.size(),
               "residual sum: x, skip and destination lengths differ");
  const bool biased = bias && !bias->empty();
  const uint64_t period = biased ? bias->size() : 1;
  DOVRA_ASSERT(x.size() % period == 0, "residual sum: bias does not divide the rows");
  const float* b = biased ? bias->data() : nullptr;
  pick_variant(kContribFusedVariants).body(x.data(), skip.data(), b, s.data(), x.size(), period);
}

}  // namespace dovra::ep_cpu
