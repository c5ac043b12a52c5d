#include "dovra-ep-cpu/kernels/sdpa/sdpa_vector.hpp"

#include <cmath>

#include "dovra-ep-cpu/pick_variant.hpp"

namespace dovra::ep_cpu {

float dot_f32__scalar(const float* a, const float* b, uint64_t n) {
  float s = 0.0f;
  for (uint64_t i = 0; i < n; ++i) s = s + a[i] * b[i];
  return s;
}

void axpy_f32__scalar(float* __restrict y, uint64_t n, const float* __restrict x, float a) {
  // Blocks of a fixed 8 the compiler may run as vector lanes: every element
  // is still one multiply and one add.
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (uint64_t l = 0; l < 8; ++l) y[i + l] = x[i + l] * a + y[i + l];
  for (; i < n; ++i) y[i] = x[i] * a + y[i];
}

void dot_rows_f32__scalar(const float* q, const float* k, uint64_t stride, uint64_t rows,
                          uint64_t n, float* out) {
  for (uint64_t j = 0; j < rows; ++j) out[j] = dot_f32__scalar(q, k + j * stride, n);
}

void accumulate_rows_f32__scalar(float* out, const float* v, uint64_t stride, const float* w,
                                 uint64_t rows, uint64_t n) {
  for (uint64_t j = 0; j < rows; ++j)
    if (w[j] != 0.0f) axpy_f32__scalar(out, n, v + j * stride, w[j]);
}

void dot_rows2_f32__scalar(const float* q0, const float* q1, const float* k, uint64_t stride,
                           uint64_t rows, uint64_t n, float* out0, float* out1) {
  dot_rows_f32__scalar(q0, k, stride, rows, n, out0);
  dot_rows_f32__scalar(q1, k, stride, rows, n, out1);
}

void exp_shifted_f32__scalar(const float* x, uint64_t n, float r, float* out) {
  for (uint64_t j = 0; j < n; ++j) out[j] = static_cast<float>(std::exp(double{x[j] - r}));
}

void accumulate_rows2_f32__scalar(float* out0, float* out1, const float* v, uint64_t stride,
                                  const float* w0, const float* w1, uint64_t rows, uint64_t n) {
  accumulate_rows_f32__scalar(out0, v, stride, w0, rows, n);
  accumulate_rows_f32__scalar(out1, v, stride, w1, rows, n);
}

void scale_f32__scalar(float* x, uint64_t n, float s) {
  for (uint64_t i = 0; i < n; ++i) x[i] = x[i] * s;
}

void divide_f32__scalar(float* x, uint64_t n, float d) {
  for (uint64_t i = 0; i < n; ++i) x[i] = x[i] / d;
}

float max_ignoring_nan_f32__scalar(const float* x, uint64_t n) {
  float m = -INFINITY;
  for (uint64_t i = 0; i < n; ++i)
    if (x[i] > m) m = x[i];
  return m;
}

namespace {

const SdpaVectorVariant kSdpaVectorVariants[] = {
    {"f32_sdpa__scalar", support::IsaTier::Scalar, &dot_f32__scalar, &axpy_f32__scalar,
     &dot_rows_f32__scalar, &accumulate_rows_f32__scalar, &exp_shifted_f32__scalar,
     &accumulate_rows2_f32__scalar, &scale_f32__scalar, &divide_f32__scalar,
     &max_ignoring_nan_f32__scalar, &dot_rows2_f32__scalar},
    {"f32_sdpa__avx2", support::IsaTier::Avx2, &dot_f32_avx2_fma, &axpy_f32_avx2_fma,
     &dot_rows_f32__avx2, &accumulate_rows_f32__avx2, &exp_shifted_f32__avx2,
     &accumulate_rows2_f32__avx2, &scale_f32__avx2, &divide_f32__avx2, &max_ignoring_nan_f32__avx2,
     &dot_rows2_f32__avx2},
};

}  // namespace

std::span<const SdpaVectorVariant> sdpa_vector_variants() { return kSdpaVectorVariants; }

const SdpaVectorVariant& sdpa_vector() { return pick_variant(kSdpaVectorVariants); }

bool sdpa_fma_path() { return &sdpa_vector() != &kSdpaVectorVariants[0]; }

}  // namespace dovra::ep_cpu
