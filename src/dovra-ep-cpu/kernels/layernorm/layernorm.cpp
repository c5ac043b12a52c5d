#include "dovra-ep-cpu/kernels/layernorm/layernorm.hpp"

#include <cmath>

#include <fmt/format.h>

#include "dovra-support/cpu_features.hpp"

namespace dovra::ep_cpu {
namespace {

ep::EpError failed(std::string text) { return ep::EpError::kernel_failed(std::move(text)); }

LayerNormScaleFn best_scale_row() {
  return support::isa_at_least(support::IsaTier::Avx2) ? layer_norm_scale_row__avx2
                                                       : layer_norm_scale_row__scalar;
}

}  // namespace

void layer_norm_scale_row__scalar(const float* x, float* y, uint64_t n, float mean, float inv,
                                  const float* scale, const float* bias) {
  for (uint64_t j = 0; j < n; ++j) {
    float d = x[j] - mean;
    float v = d * inv;
    float s = v * scale[j];
    y[j] = bias != nullptr ? s + bias[j] : s;
  }
}

ep::EpResult<LayerNormOutput> layer_norm_f32(std::span<const float> x,
                                             std::span<const uint64_t> dims,
                                             std::span<const float> scale,
                                             std::optional<std::span<const float>> bias,
                                             float epsilon, int64_t axis) {
  auto rank = static_cast<int64_t>(dims.size());
  int64_t a = axis < 0 ? axis + rank : axis;
  if (a < 0 || a >= rank)
    return support::err(failed(
        fmt::format("LayerNormalization: axis {} out of range for rank {}", a, dims.size())));
  uint64_t rows = 1, norm_size = 1;
  for (int64_t i = 0; i < rank; ++i) (i < a ? rows : norm_size) *= dims[static_cast<size_t>(i)];
  if (norm_size == 0) return support::err(failed("LayerNormalization: empty normalization axis"));
  if (scale.size() != norm_size)
    return support::err(failed(fmt::format("LayerNormalization: scale has {} elements, expected {}",
                                           scale.size(), norm_size)));
  if (bias && bias->size() != norm_size)
    return support::err(failed(fmt::format("LayerNormalization: bias has {} elements, expected {}",
                                           bias->size(), norm_size)));
  LayerNormOutput out;
  out.y.assign(x.size(), 0.0f);
  out.mean.resize(rows);
  out.inv_std_dev.resize(rows);
  const float e = static_cast<float>(norm_size);
  const float* b = bias ? bias->data() : nullptr;
  LayerNormScaleFn scale_row = best_scale_row();
  for (uint64_t k = 0; k < rows; ++k) {
    const float* row = x.data() + k * norm_size;
    float sum = -0.0f;
    for (uint64_t j = 0; j < norm_size; ++j) sum += row[j];
    float mean = sum / e;
    float var_sum = -0.0f;
    for (uint64_t j = 0; j < norm_size; ++j) {
      float d = row[j] - mean;
      float sq = d * d;
      var_sum += sq;
    }
    float variance = var_sum / e;
    float root = std::sqrt(variance + epsilon);
    float inv = 1.0f / root;
    out.mean[k] = mean;
    out.inv_std_dev[k] = inv;
    scale_row(row, out.y.data() + k * norm_size, norm_size, mean, inv, scale.data(), b);
  }
  return out;
}

}  // namespace dovra::ep_cpu
