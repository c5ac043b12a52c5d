#include "dovra-ep-cpu/kernels/contrib_fused/contrib_fused.hpp"

#include <fmt/format.h>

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

std::vector<float> skip_bias_sum(std::span<const float> x, std::span<const float> skip,
                                 std::optional<std::span<const float>> bias) {
  DOVRA_ASSERT(x.size() == skip.size(), "residual sum: x and skip lengths differ");
  std::vector<float> s(x.size());
  if (!bias || bias->empty()) {
    // Adding +0.0 turns a -0.0 sum into +0.0, as adding a zero bias would.
    for (size_t i = 0; i < x.size(); ++i) {
      float t = x[i] + skip[i];
      s[i] = t + 0.0f;
    }
    return s;
  }
  size_t l = bias->size();
  DOVRA_ASSERT(x.size() % l == 0, "residual sum: bias does not divide the rows");
  for (size_t r = 0; r < x.size(); r += l)
    for (size_t j = 0; j < l; ++j) {
      float t = x[r + j] + skip[r + j];
      s[r + j] = t + (*bias)[j];
    }
  return s;
}

}  // namespace dovra::ep_cpu
