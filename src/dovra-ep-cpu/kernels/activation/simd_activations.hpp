// The 8-lane AVX2/FMA bodies of the activation and unary-math functions.
//
// Every body has the form name(input, count, output[, parameters]): it reads
// `count` floats, writes `count` floats (the output may be the input itself,
// no other overlap), runs 8 lanes per block and finishes the last count mod 8
// elements as one masked block, so an element gives the same bits wherever it
// falls and nothing outside the two arrays is touched. Bodies allocate
// nothing, keep no state and report nothing. Callers must have checked that
// the processor has AVX2 and FMA (`vector_bodies_available`).
//
// Clamps are written min(constant, value) / max(constant, value), which hand
// back the value when either is NaN, so NaN passes through them.
#pragma once

#include <cstdint>

namespace dovra::ep_cpu::activation {

// True when the ISA tier allows the bodies below (AVX2 + FMA).
bool vector_bodies_available();

// Bodies without approximation.
// Relu: max(0, x) with the constant first, so -0 and NaN pass unchanged.
void relu_f32_avx2(const float* in, uint64_t count, float* out);
void abs_f32_avx2(const float* in, uint64_t count, float* out);
void neg_f32_avx2(const float* in, uint64_t count, float* out);
void floor_f32_avx2(const float* in, uint64_t count, float* out);
void ceil_f32_avx2(const float* in, uint64_t count, float* out);
void round_f32_avx2(const float* in, uint64_t count, float* out);
void reciprocal_f32_avx2(const float* in, uint64_t count, float* out);
void sqrt_f32_avx2(const float* in, uint64_t count, float* out);
void softsign_f32_avx2(const float* in, uint64_t count, float* out);
void sign_f32_avx2(const float* in, uint64_t count, float* out);
void leaky_relu_f32_avx2(const float* in, uint64_t count, float* out, float alpha);
void thresholded_relu_f32_avx2(const float* in, uint64_t count, float* out, float alpha);
void hard_sigmoid_f32_avx2(const float* in, uint64_t count, float* out, float alpha, float beta);

// Bodies on the shared exponential and logarithm cores.
void exp_f32_avx2(const float* in, uint64_t count, float* out);
void log_f32_avx2(const float* in, uint64_t count, float* out);
void elu_f32_avx2(const float* in, uint64_t count, float* out, float alpha);
void selu_f32_avx2(const float* in, uint64_t count, float* out, float alpha, float gamma);
void celu_f32_avx2(const float* in, uint64_t count, float* out, float alpha);

// The saturating activations on the erf, tanh and sigmoid cores.
void erf_f32_avx2(const float* in, uint64_t count, float* out);
void tanh_f32_avx2(const float* in, uint64_t count, float* out);
void sigmoid_f32_avx2(const float* in, uint64_t count, float* out);
void gelu_erf_f32_avx2(const float* in, uint64_t count, float* out);
void gelu_tanh_f32_avx2(const float* in, uint64_t count, float* out);
void quick_gelu_f32_avx2(const float* in, uint64_t count, float* out, float alpha);
// Mish tends to 0 as x falls, so -inf gives +0 rather than -inf * tanh(0).
void mish_f32_avx2(const float* in, uint64_t count, float* out);

// GELU of input[i] + bias[i mod c], row by row (each row with its own
// masked block); a bias of length 0 is an internal fault.
void bias_gelu_erf_f32_avx2(const float* in, uint64_t n, const float* bias, uint64_t c,
                            float* out, uint64_t n_out);
void bias_gelu_tanh_f32_avx2(const float* in, uint64_t n, const float* bias, uint64_t c,
                             float* out, uint64_t n_out);

}  // namespace dovra::ep_cpu::activation
