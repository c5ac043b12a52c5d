// The RMS normalisation driver: axis and scale-shape checks, then the rows
// by the fast layout (scale equal to the normalised dims) or by broadcast
// scale indices.
// Rows are independent, so splitting them over the task pool changes no bit.
#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/kernels/rmsnorm/rmsnorm.hpp"
#include "dovra-ep-cpu/task_runtime/parallel_for.hpp"
#include "dovra-support/axis.hpp"
#include "dovra-support/panic.hpp"
#include "dovra-ep-cpu/kernels/strided/strided.hpp"

namespace dovra::ep_cpu {
namespace {


}  // namespace

bool dims_suffix_equal(std::span<const uint64_t> dims, size_t from,
                       std::span<const uint64_t> other) {
  if (from > dims.size() || dims.size() - from != other.size()) return false;
  for (size_t i = 0; i < other.size(); ++i)
    if (dims[from + i] != other[i]) return false;
  return true;
}

ep::EpResult<void> rms_norm_f32_into(std::span<const float> x, std::span<const uint64_t> x_dims,
                                     std::span<const float> scale,
                                     std::span<const uint64_t> scale_dims, float epsilon,
                                     int64_t axis, std::span<float> y) {
  size_t rank = x_dims.size();
  const std::optional<uint64_t> a = support::normalize_axis(axis, rank);
  if (!a)  // the message names the axis as counted from the end
    return support::err(kernel_failed(fmt::format("RMSNormalization: axis {} out of range for rank {}",
                                           axis < 0 ? axis + static_cast<int64_t>(rank) : axis, rank)));
  auto ax = static_cast<size_t>(*a);
  uint64_t rows = 1, norm_size = 1;
  for (size_t i = 0; i < rank; ++i) (i < ax ? rows : norm_size) *= x_dims[i];
  if (norm_size == 0) return support::err(kernel_failed("RMSNormalization: empty normalization axis"));
  size_t q = scale_dims.size();
  if (q > rank)
    return support::err(
        kernel_failed(fmt::format("RMSNormalization: scale rank {} exceeds X rank {}", q, rank)));
  // Scale strides per X dim: 0 where the scale is 1 or has no such dim.
  std::vector<uint64_t> strides(rank, 0);
  uint64_t inner = 1;
  for (size_t s = q; s-- > 0;) {
    uint64_t sd = scale_dims[s], xd = x_dims[rank - q + s];
    if (sd != 1 && sd != xd)
      return support::err(
          kernel_failed(fmt::format("RMSNormalization: scale shape {} not broadcastable to X shape {}",
                             dims_text(scale_dims), dims_text(x_dims))));
    strides[rank - q + s] = sd == 1 ? 0 : inner;
    inner *= sd;
  }
  if (scale.size() != inner)
    return support::err(
        kernel_failed(fmt::format("RMSNormalization: scale has {} elements, expected {} for shape {}",
                           scale.size(), inner, dims_text(scale_dims))));
  DOVRA_ASSERT(y.size() == x.size(), "RMS normalisation: output length differs from x");
  const RmsRowVariant& body = best_rms_row_variant();
  const bool fast = dims_suffix_equal(x_dims, ax, scale_dims);
  auto rows_of = [&](uint64_t first, uint64_t end) {
    for (uint64_t k = first; k < end; ++k) {
      const float* row = x.data() + k * norm_size;
      float inv = inverse_rms(body.sum_squares(row, norm_size), norm_size, epsilon);
      float* out = y.data() + k * norm_size;
      if (fast) {
        body.scale_row(row, out, scale.data(), inv, norm_size);
        continue;
      }
      for (uint64_t i = 0; i < norm_size; ++i) {
        uint64_t g = k * norm_size + i, idx = 0;
        for (size_t d = rank; d-- > 0;) {
          idx += (g % x_dims[d]) * strides[d];
          g /= x_dims[d];
        }
        float v = row[i] * inv;
        out[i] = v * scale[idx];
      }
    }
  };
  const uint64_t per = rms_rows_per_piece(norm_size);
  task_runtime::parallel_for_chunks(rows, per, 1, [&](uint64_t first, uint64_t end) {
    rows_of(first * per, std::min(rows, end * per));
  });
  return support::ok;
}

ep::EpResult<std::vector<float>> rms_norm_f32(std::span<const float> x,
                                              std::span<const uint64_t> x_dims,
                                              std::span<const float> scale,
                                              std::span<const uint64_t> scale_dims, float epsilon,
                                              int64_t axis) {
  std::vector<float> y(x.size(), 0.0f);
  DOVRA_TRY(rms_norm_f32_into(x, x_dims, scale, scale_dims, epsilon, axis, y));
  return y;
}

}  // namespace dovra::ep_cpu
