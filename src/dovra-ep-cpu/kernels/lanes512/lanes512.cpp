#include "dovra-ep-cpu/kernels/lanes512/lanes512.hpp"

#include <bit>
#include <cmath>
#include <initializer_list>

namespace dovra::ep_cpu {

float fold_lanes16(const float* l) {
  float s8[8], s4[4];
  for (int i = 0; i < 8; ++i) s8[i] = l[i + 8] + l[i];
  for (int i = 0; i < 4; ++i) s4[i] = s8[i + 4] + s8[i];
  float s2a = s4[2] + s4[0], s2b = s4[3] + s4[1];
  return s2b + s2a;
}

float bf16_to_f32_flushed(uint16_t h) {
  uint32_t u = static_cast<uint32_t>(h) << 16;
  if ((u & 0x7f800000u) == 0) u &= 0x80000000u;
  return std::bit_cast<float>(u);
}

float flush_subnormal(float x) {
  return std::fpclassify(x) == FP_SUBNORMAL ? std::copysign(0.0f, x) : x;
}

Emulated512::F32 Emulated512::fmadd(const F32& a, const F32& b, const F32& c) {
  F32 r;
  for (int l = 0; l < 16; ++l) r.v[l] = std::fma(a.v[l], b.v[l], c.v[l]);
  return r;
}

Emulated512::F32 Emulated512::dot_bf16(const F32& acc, const Bf16x32& a, const Bf16x32& b) {
  F32 r;
  for (int l = 0; l < 16; ++l) {
    float s = acc.v[l];
    for (int e : {2 * l + 1, 2 * l}) {
      // Two bfloat16 significands multiply exactly in f32; fma adds that
      // exact product with the one rounding the instruction makes.
      s = flush_subnormal(std::fma(bf16_to_f32_flushed(a.v[e]), bf16_to_f32_flushed(b.v[e]), s));
    }
    r.v[l] = s;
  }
  return r;
}

}  // namespace dovra::ep_cpu
