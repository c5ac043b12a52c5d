#include "dovra-ep-cpu/kernels/matmul_nbits/quantize_group.hpp"

#include "dovra-ep-cpu/kernels/matmul_nbits/body_tiers.hpp"

namespace dovra::ep_cpu::nbits {
namespace {

template <class Code>
float quantize_portable(const float* x, uint64_t n, Code* codes, uint64_t m, float qmax) {
  DOVRA_ASSERT(n <= m, "quantize_group: fewer codes than values");
  float amax = 0.0f;
  for (uint64_t i = 0; i < n; ++i) {
    const float a = std::fabs(x[i]);
    if (a > amax) amax = a;  // false for NaN
  }
  if (amax == 0.0f) {
    for (uint64_t i = 0; i < m; ++i) codes[i] = stored_code<Code>(0);
    return 0.0f;
  }
  const float inv = qmax / amax;
  const float scale = amax / qmax;
  for (uint64_t i = 0; i < n; ++i) codes[i] = stored_code<Code>(activation_code(x[i] * inv, qmax));
  return scale;
}

}  // namespace

float quantize_group_i8_portable(const float* v, uint64_t n, int8_t* c, uint64_t m) {
  return quantize_portable(v, n, c, m, 127.0f);
}
float quantize_group_u8_portable(const float* v, uint64_t n, uint8_t* c, uint64_t m) {
  return quantize_portable(v, n, c, m, 127.0f);
}
float quantize_group_i16_portable(const float* v, uint64_t n, int16_t* c, uint64_t m) {
  return quantize_portable(v, n, c, m, 32767.0f);
}

bool avx512_quantizer_enabled() { return body_has_avx512bwvl(); }

QuantizeGroupI8 quantize_group_i8_form() {
  if (avx512_quantizer_enabled()) return quantize_group_i8_avx512;
  return body_has_avx2() ? quantize_group_i8_avx2 : quantize_group_i8_portable;
}

QuantizeGroupI16 quantize_group_i16_form() {
  if (avx512_quantizer_enabled()) return quantize_group_i16_avx512;
  return body_has_avx2() ? quantize_group_i16_avx2 : quantize_group_i16_portable;
}

float quantize_group_i8(const float* v, uint64_t n, int8_t* c, uint64_t m) {
  return quantize_group_i8_form()(v, n, c, m);
}
float quantize_group_u8(const float* v, uint64_t n, uint8_t* c, uint64_t m) {
  if (avx512_quantizer_enabled()) return quantize_group_u8_avx512(v, n, c, m);
  return body_has_avx2() ? quantize_group_u8_avx2(v, n, c, m)
                         : quantize_group_u8_portable(v, n, c, m);
}
float quantize_group_i16(const float* v, uint64_t n, int16_t* c, uint64_t m) {
  return quantize_group_i16_form()(v, n, c, m);
}

}  // namespace dovra::ep_cpu::nbits
