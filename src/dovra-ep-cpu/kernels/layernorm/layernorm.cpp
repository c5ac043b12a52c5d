#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/kernels/layernorm/layernorm.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "dovra-ep-cpu/pick_variant.hpp"
#include "dovra-ep-cpu/task_runtime/parallel_for.hpp"
#include "dovra-support/axis.hpp"

namespace dovra::ep_cpu {
namespace {

const LayerNormVariant kLayernormVariants[] = {
    {"f32_layer_norm_row__scalar", support::IsaTier::Scalar, layer_norm_stats__scalar, layer_norm_scale_row__scalar},
    {"f32_layer_norm_row__avx2", support::IsaTier::Avx2, layer_norm_stats__avx2, layer_norm_scale_row__avx2},
};

// Elements one task piece should at least cover.
constexpr uint64_t kLayernormPieceElements = 16384;

}  // namespace

std::span<const LayerNormVariant> layer_norm_variants() { return kLayernormVariants; }

const LayerNormVariant& best_layer_norm_variant() {
  return pick_variant(kLayernormVariants);
}

void layer_norm_stats__scalar(const float* x, uint64_t count, uint64_t n, float epsilon,
                              float* mean, float* inv) {
  const float e = static_cast<float>(n);
  for (uint64_t k = 0; k < count; ++k) {
    const float* row = x + k * n;
    float sum = -0.0f;
    for (uint64_t j = 0; j < n; ++j) sum += row[j];
    float m = sum / e;
    float var_sum = -0.0f;
    for (uint64_t j = 0; j < n; ++j) {
      float d = row[j] - m;
      float sq = d * d;
      var_sum += sq;
    }
    float variance = var_sum / e;
    float root = std::sqrt(variance + epsilon);
    mean[k] = m;
    inv[k] = 1.0f / root;
  }
}

void layer_norm_scale_row__scalar(const float* x, float* y, uint64_t n, float mean, float inv,
                                  const float* scale, const float* bias) {
  for (uint64_t j = 0; j < n; ++j) {
    float d = x[j] - mean;
    float v = d * inv;
    float s = v * scale[j];
    y[j] = bias != nullptr ? s + bias[j] : s;
  }
}

ep::EpResult<LayerNormGeometry> layer_norm_geometry(std::span<const uint64_t> dims,
                                                    uint64_t scale_count,
                                                    std::optional<uint64_t> bias_count,
                                                    int64_t axis) {
  const std::optional<uint64_t> a = support::normalize_axis(axis, dims.size());
  if (!a)  // the message names the axis as counted from the end
    return support::err(kernel_failed(fmt::format("LayerNormalization: axis {} out of range for rank {}",
                                           axis < 0 ? axis + static_cast<int64_t>(dims.size()) : axis,
                                           dims.size())));
  LayerNormGeometry g{1, 1};
  for (uint64_t i = 0; i < dims.size(); ++i) (i < *a ? g.rows : g.norm_size) *= dims[i];
  if (g.norm_size == 0) return support::err(kernel_failed("LayerNormalization: empty normalization axis"));
  if (scale_count != g.norm_size)
    return support::err(kernel_failed(fmt::format("LayerNormalization: scale has {} elements, expected {}",
                                           scale_count, g.norm_size)));
  if (bias_count && *bias_count != g.norm_size)
    return support::err(kernel_failed(fmt::format("LayerNormalization: bias has {} elements, expected {}",
                                           *bias_count, g.norm_size)));
  return g;
}

void layer_norm_rows(const float* x, uint64_t count, uint64_t n, const float* scale,
                     const float* bias, float epsilon, float* y, float* mean, float* inv) {
  if (count == 0) return;
  const LayerNormVariant& v = best_layer_norm_variant();
  v.stats(x, count, n, epsilon, mean, inv);
  for (uint64_t k = 0; k < count; ++k) v.scale_row(x + k * n, y + k * n, n, mean[k], inv[k], scale, bias);
}

uint64_t layer_norm_rows_per_piece(uint64_t n) {
  uint64_t rows = kLayernormPieceElements / std::max<uint64_t>(n, 1) + 1;
  return (rows + 7) / 8 * 8;
}

void layer_norm_all_rows(const float* x, uint64_t rows, uint64_t n, const float* scale,
                         const float* bias, float epsilon, float* y, float* mean, float* inv) {
  const uint64_t per = layer_norm_rows_per_piece(n);
  task_runtime::parallel_for_chunks(rows, per, 1, [&](uint64_t first, uint64_t end) {
    uint64_t a = first * per, b = std::min(rows, end * per);
    layer_norm_rows(x + a * n, b - a, n, scale, bias, epsilon, y + a * n, mean + a, inv + a);
  });
}

}  // namespace dovra::ep_cpu
