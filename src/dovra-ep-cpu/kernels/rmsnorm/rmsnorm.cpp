#include "dovra-ep-cpu/kernels/rmsnorm/rmsnorm.hpp"

#include <algorithm>
#include <cmath>

#include "dovra-ep-cpu/kernels/rmsnorm/rmsnorm_body512.hpp"
#include "dovra-ep-cpu/pick_variant.hpp"
#include "dovra-ep-cpu/task_runtime/parallel_for.hpp"

#include "dovra-support/panic.hpp"

namespace dovra::ep_cpu {
namespace {

const RmsRowVariant kRmsnormVariants[] = {
    {"f32_rms_norm_row__scalar", support::IsaTier::Scalar, sum_squares__scalar, rms_scale_row__scalar},
    {"f32_rms_norm_row__avx2", support::IsaTier::Avx2, sum_squares__avx2, rms_scale_row__avx2},
    {"f32_rms_norm_row__avx512", support::IsaTier::Avx512, sum_squares__avx512, rms_scale_row__avx512},
};

}  // namespace

float sum_squares__scalar(const float* x, uint64_t n) {
  float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (int k = 0; k < 8; ++k) {
      float sq = x[i + k] * x[i + k];
      acc[k] += sq;
    }
  float total = acc[0];
  for (int k = 1; k < 8; ++k) total += acc[k];
  for (; i < n; ++i) {
    float sq = x[i] * x[i];
    total += sq;
  }
  return total;
}

void rms_scale_row__scalar(const float* src, float* dst, const float* scale, float inv,
                           uint64_t n) {
  for (uint64_t j = 0; j < n; ++j) {
    float v = src[j] * inv;
    dst[j] = v * scale[j];
  }
}

float sum_squares__avx512_emulated(const float* x, uint64_t n) {
  return sum_squares_512<Emulated512>(x, n);
}

void rms_scale_row__avx512_emulated(const float* src, float* dst, const float* scale, float inv,
                                    uint64_t n) {
  rms_scale_row_512<Emulated512>(src, dst, scale, inv, n);
}

std::span<const RmsRowVariant> rms_row_variants() { return kRmsnormVariants; }

const RmsRowVariant& best_rms_row_variant() {
  return pick_variant(kRmsnormVariants);
}

float sum_squares_f32(std::span<const float> row) {
  return best_rms_row_variant().sum_squares(row.data(), row.size());
}

void rms_scale_row(std::span<const float> src, std::span<float> dst, std::span<const float> scale,
                   float inv) {
  DOVRA_ASSERT(dst.size() == src.size() && scale.size() >= src.size(),
               "RMS scaling: row lengths differ");
  best_rms_row_variant().scale_row(src.data(), dst.data(), scale.data(), inv, src.size());
}

float inverse_rms(float sum_squares, uint64_t n, float epsilon) {
  float mean = sum_squares / static_cast<float>(n);
  float shifted = mean + epsilon;
  float root = std::sqrt(shifted);
  return 1.0f / root;
}

uint64_t rms_rows_per_piece(uint64_t n) { return 16384 / std::max<uint64_t>(n, 1) + 1; }

std::vector<float> inv_rms_rows(std::span<const float> x, uint64_t first, uint64_t end,
                                uint64_t norm_size, float epsilon) {
  DOVRA_ASSERT(first <= end && end * norm_size <= x.size(), "RMS rows run past the input");
  std::vector<float> inv(end - first);
  const RmsRowVariant& body = best_rms_row_variant();
  const uint64_t per = rms_rows_per_piece(norm_size);
  task_runtime::parallel_for_chunks(end - first, per, 1, [&](uint64_t a, uint64_t b) {
    for (uint64_t k = a * per; k < std::min(end - first, b * per); ++k)
      inv[k] = inverse_rms(body.sum_squares(x.data() + (first + k) * norm_size, norm_size),
                           norm_size, epsilon);
  });
  return inv;
}

}  // namespace dovra::ep_cpu
