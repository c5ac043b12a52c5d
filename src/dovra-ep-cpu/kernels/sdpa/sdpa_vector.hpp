// The vector bodies of the attention core: dot products of a query row with
// key rows, and weighted sums of value rows into an output row.
//
// The AVX2 + FMA bodies fix their arithmetic order (the core's results are
// defined by it): a dot product keeps two 8-lane accumulators, A for the
// first and B for the second 8 products of every 16, then A one more block of
// 8 when at least 8 remain; A + B, its two 4-lane halves added, adjacent
// pairs added, the two pair sums added; the last n mod 8 products are added
// one by one with a separate multiply and add. An axpy updates the first
// floor(n/8)*8 elements with fused multiply-adds and the rest with a
// separate multiply and add. The scalar bodies sum in index order from zero
// with separate multiplies and adds.
//
// The many-row forms give, row for row, exactly the bits of the one-row
// forms: they only reuse loads (four key rows per pass over the query, an
// output block kept in registers across value rows).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "dovra-support/cpu_features.hpp"

namespace dovra::ep_cpu {

// sum a[i] * b[i] over n values.
float dot_f32__scalar(const float* a, const float* b, uint64_t n);
float dot_f32_avx2_fma(const float* a, const float* b, uint64_t n);

// y[i] += a * x[i] over n values.
void axpy_f32__scalar(float* y, uint64_t n, const float* x, float a);
void axpy_f32_avx2_fma(float* y, uint64_t n, const float* x, float a);

// out[j] = dot(q, k + j * stride, n) for j below rows.
void dot_rows_f32__scalar(const float* q, const float* k, uint64_t stride, uint64_t rows,
                          uint64_t n, float* out);
void dot_rows_f32__avx2(const float* q, const float* k, uint64_t stride, uint64_t rows,
                        uint64_t n, float* out);

// For j below rows in order, when w[j] is not exactly 0.0 (a NaN weight
// counts): out += w[j] * (v + j * stride), over n values.
void accumulate_rows_f32__scalar(float* out, const float* v, uint64_t stride, const float* w,
                                 uint64_t rows, uint64_t n);
void accumulate_rows_f32__avx2(float* out, const float* v, uint64_t stride, const float* w,
                               uint64_t rows, uint64_t n);

// out[j] = exp(x[j] - r) for j below n: the f32 difference widened to f64,
// the exponential in f64, rounded to f32. The scalar body calls the library;
// the AVX2 body evaluates a faithfully rounded f64 exponential four lanes at
// a time, so the two agree but for rare last-bit roundings.
void exp_shifted_f32__scalar(const float* x, uint64_t n, float r, float* out);
void exp_shifted_f32__avx2(const float* x, uint64_t n, float r, float* out);

// dot_rows for two query rows over the same key rows; each key value is
// loaded once for both.
void dot_rows2_f32__scalar(const float* q0, const float* q1, const float* k, uint64_t stride,
                           uint64_t rows, uint64_t n, float* out0, float* out1);
void dot_rows2_f32__avx2(const float* q0, const float* q1, const float* k, uint64_t stride,
                         uint64_t rows, uint64_t n, float* out0, float* out1);

// The same as accumulate_rows for two output rows over the same value rows
// (each with its own weights); the value rows are loaded once for both.
void accumulate_rows2_f32__scalar(float* out0, float* out1, const float* v, uint64_t stride,
                                  const float* w0, const float* w1, uint64_t rows, uint64_t n);
void accumulate_rows2_f32__avx2(float* out0, float* out1, const float* v, uint64_t stride,
                                const float* w0, const float* w1, uint64_t rows, uint64_t n);

// Element-wise pieces of a row's softmax: x *= s, x /= d (true division),
// and the maximum from -inf with NaN values ignored.
void scale_f32__scalar(float* x, uint64_t n, float s);
void scale_f32__avx2(float* x, uint64_t n, float s);
void divide_f32__scalar(float* x, uint64_t n, float d);
void divide_f32__avx2(float* x, uint64_t n, float d);
float max_ignoring_nan_f32__scalar(const float* x, uint64_t n);
float max_ignoring_nan_f32__avx2(const float* x, uint64_t n);

struct SdpaVectorVariant {
  std::string_view name;
  support::IsaTier tier;
  float (*dot)(const float* a, const float* b, uint64_t n);
  void (*axpy)(float* y, uint64_t n, const float* x, float a);
  void (*dot_rows)(const float* q, const float* k, uint64_t stride, uint64_t rows, uint64_t n,
                   float* out);
  void (*accumulate_rows)(float* out, const float* v, uint64_t stride, const float* w,
                          uint64_t rows, uint64_t n);
  void (*exp_shifted)(const float* x, uint64_t n, float r, float* out);
  void (*accumulate_rows2)(float* out0, float* out1, const float* v, uint64_t stride,
                           const float* w0, const float* w1, uint64_t rows, uint64_t n);
  void (*scale)(float* x, uint64_t n, float s);
  void (*divide)(float* x, uint64_t n, float d);
  float (*max_ignoring_nan)(const float* x, uint64_t n);
  void (*dot_rows2)(const float* q0, const float* q1, const float* k, uint64_t stride,
                    uint64_t rows, uint64_t n, float* out0, float* out1);
};

std::span<const SdpaVectorVariant> sdpa_vector_variants();
// The body the ISA tier allows.
const SdpaVectorVariant& sdpa_vector();
// Whether that body is the fused multiply-add one (AVX2 and FMA present).
bool sdpa_fma_path();

}  // namespace dovra::ep_cpu
