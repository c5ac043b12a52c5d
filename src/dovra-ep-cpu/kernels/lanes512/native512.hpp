// The AVX-512 form of the lane interface of lanes512.hpp. Include it only in
// an `-avx512.cpp` file, after `#pragma GCC target` has switched on AVX-512
// F, BW, VL, DQ and BF16; it is built nowhere else.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace dovra::ep_cpu {

struct Native512 {
  using F32 = __m512;
  using Bf16x32 = __m512bh;
  using Mask16 = __mmask16;
  using Mask32 = __mmask32;

  static F32 zero() { return _mm512_setzero_ps(); }
  static F32 set1(float x) { return _mm512_set1_ps(x); }
  static F32 load(const float* p) { return _mm512_loadu_ps(p); }
  static F32 load_masked(Mask16 m, const float* p) { return _mm512_maskz_loadu_ps(m, p); }
  static void store(float* p, F32 x) { _mm512_storeu_ps(p, x); }
  static void store_masked(float* p, Mask16 m, F32 x) { _mm512_mask_storeu_ps(p, m, x); }
  static F32 add(F32 a, F32 b) { return _mm512_add_ps(a, b); }
  static F32 mul(F32 a, F32 b) { return _mm512_mul_ps(a, b); }
  static F32 fmadd(F32 a, F32 b, F32 c) { return _mm512_fmadd_ps(a, b, c); }
  static Bf16x32 load_bf16_masked(Mask32 m, const uint16_t* p) {
    return (Bf16x32)_mm512_maskz_loadu_epi16(m, p);  // same 512 bits, read as 32 bfloat16
  }
  static F32 dot_bf16(F32 acc, Bf16x32 a, Bf16x32 b) { return _mm512_dpbf16_ps(acc, a, b); }
  static void to_lanes(float* out, F32 x) { _mm512_storeu_ps(out, x); }
};

}  // namespace dovra::ep_cpu
