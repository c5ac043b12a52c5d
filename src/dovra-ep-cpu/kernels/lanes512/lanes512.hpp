// Sixteen f32 lanes as the AVX-512 bodies use them, in two forms with one
// interface: `Native512` (native512.hpp, the instructions) and `Emulated512`
// (here, plain C++ with the instructions' exact arithmetic). A body written
// once as a template over the form runs natively on AVX-512 machines and,
// emulated, on any machine, so its blocking, masking and summation order are
// tested everywhere (support::emulate_avx512_for_testing).
#pragma once

#include <cstdint>

namespace dovra::ep_cpu {

// Sixteen lane sums folded as the AVX-512 bodies fold them: upper 8 onto
// lower 8, upper 4 onto lower 4, lanes 2-3 onto 0-1, lane 1 onto lane 0.
float fold_lanes16(const float* lanes);

// bfloat16 to f32 with a subnormal input taken as a zero of its sign, as the
// dot-product instruction reads its operands.
float bf16_to_f32_flushed(uint16_t h);
// A subnormal result becomes a zero of its sign, as that instruction writes.
float flush_subnormal(float x);

struct Emulated512 {
  struct F32 {
    float v[16];
  };
  struct Bf16x32 {
    uint16_t v[32];
  };
  using Mask16 = uint16_t;
  using Mask32 = uint32_t;

  static F32 zero() { return F32{}; }
  static F32 set1(float x) {
    F32 r;
    for (float& l : r.v) l = x;
    return r;
  }
  static F32 load(const float* p) { return load_masked(0xFFFF, p); }
  static F32 load_masked(Mask16 m, const float* p) {
    F32 r{};
    for (int l = 0; l < 16; ++l)
      if (m >> l & 1) r.v[l] = p[l];
    return r;
  }
  static void store(float* p, const F32& x) { store_masked(p, 0xFFFF, x); }
  static void store_masked(float* p, Mask16 m, const F32& x) {
    for (int l = 0; l < 16; ++l)
      if (m >> l & 1) p[l] = x.v[l];
  }
  static F32 add(const F32& a, const F32& b) {
    F32 r;
    for (int l = 0; l < 16; ++l) r.v[l] = a.v[l] + b.v[l];
    return r;
  }
  static F32 mul(const F32& a, const F32& b) {
    F32 r;
    for (int l = 0; l < 16; ++l) r.v[l] = a.v[l] * b.v[l];
    return r;
  }
  // a * b + c with one rounding, as the fused instruction gives it.
  static F32 fmadd(const F32& a, const F32& b, const F32& c);
  static Bf16x32 load_bf16_masked(Mask32 m, const uint16_t* p) {
    Bf16x32 r{};
    for (int l = 0; l < 32; ++l)
      if (m >> l & 1) r.v[l] = p[l];
    return r;
  }
  // Lane l adds the product of values 2l + 1, then that of values 2l; each
  // product exact, each addition rounded to nearest even, subnormal inputs
  // and results taken as zero.
  static F32 dot_bf16(const F32& acc, const Bf16x32& a, const Bf16x32& b);
  static void to_lanes(float* out, const F32& x) { store(out, x); }
};

// The low r bits set, for the last partial group of a masked loop.
inline uint16_t low_mask16(uint64_t r) { return static_cast<uint16_t>((1u << r) - 1); }
inline uint32_t low_mask32(uint64_t r) {
  return r >= 32 ? 0xFFFFFFFFu : static_cast<uint32_t>((uint64_t{1} << r) - 1);
}

}  // namespace dovra::ep_cpu
