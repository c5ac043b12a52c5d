#include "dovra-ep-cpu/kernels/gemm/half_gemv.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>

#include "dovra-ep-cpu/kernels/convert/convert.hpp"
#include "dovra-ep-cpu/kernels/gemm/pool.hpp"
#include "dovra-ep-cpu/task_runtime/tuning_switches.hpp"
#include "dovra-ep-cpu/pick_variant.hpp"
#include "dovra-support/env.hpp"
#include "dovra-support/panic.hpp"

namespace dovra::ep_cpu::gemm {
namespace {

constexpr uint64_t kAxpyChunk = 512;
constexpr uint64_t kDotChunk = 8;
constexpr uint64_t kParallelMinWeights = 65536;

const HalfGemvVariant kHalfGemvVariants[] = {
    {"f16_gemv__scalar", support::IsaTier::Scalar, half_gemv_axpy__scalar, half_gemv_dot__scalar},
    {"f16_gemv__avx2", support::IsaTier::Avx2, half_gemv_axpy__avx2, half_gemv_dot__avx2},
};

float widen_half_element(bool is_bf16, uint16_t h) {
  return is_bf16 ? bf16_to_f32_value(h) : f16_to_f32_value(h);
}

support::EnvSwitch g_gemv_switch("TALVO_CPU_MM_HALF_GEMV");
support::EnvSwitch g_gebp_switch("TALVO_CPU_MM_HALF_GEBP");

// Runs `chunk(j0, len)` over [0, n) in pieces of `size`, on the pool when
// the weight is large enough to pay for it.
template <class F>
void run_chunks(uint64_t n, uint64_t size, uint64_t weights, F&& chunk) {
  uint64_t chunks = div_ceil(n, size);
  auto one = [&](uint64_t c) { chunk(c * size, std::min(size, n - c * size)); };
  if (weights >= kParallelMinWeights && pool_threads() > 1) {
    pool_for(chunks, one);
  } else {
    for (uint64_t c = 0; c < chunks; ++c) one(c);
  }
}

void check_geometry(uint64_t k, uint64_t n, uint64_t x_len, uint64_t b_len) {
  uint64_t kn = 0;
  if (__builtin_mul_overflow(k, n, &kn)) support::panic("half GEMV geometry overflows usize");
  if (x_len < k || b_len < kn)
    support::panic(fmt::format("half GEMV operands are too small for k={} n={}: a={} b={}", k, n,
                               x_len, b_len));
}

void gemv_transposed(const HalfGemvVariant& v, bool is_bf16, const float* x, uint64_t x_len,
                     const uint16_t* w, uint64_t w_len, float* y, uint64_t k, uint64_t n) {
  check_geometry(k, n, x_len, w_len);
  if (n == 0) return;
  if (k == 0) return std::fill(y, y + n, 0.0f);
  run_chunks(n, kDotChunk, k * n,
             [&](uint64_t j0, uint64_t len) { v.dot(is_bf16, x, w, y, k, j0, len); });
}

}  // namespace

std::span<const HalfGemvVariant> half_gemv_variants() { return kHalfGemvVariants; }

bool half_gemv_supported(bool) { return picks_vector_body(half_gemv_variants()); }
bool half_gemv_switch_on() { return task_runtime::switch_text_on(g_gemv_switch.get()); }
bool half_gebp_switch_on() { return task_runtime::switch_text_on(g_gebp_switch.get()); }

void half_gemv_with(const HalfGemvVariant& v, bool is_bf16, const HalfGemvWeight& b,
                    const float* x, uint64_t x_len, float* y, uint64_t y_len, uint64_t k,
                    uint64_t n) {
  DOVRA_ASSERT(y_len >= n, "half GEMV output is shorter than n");
  if (b.transposed) return gemv_transposed(v, is_bf16, x, x_len, b.data, b.len, y, k, n);
  uint64_t kn = 0;
  if (b.constant && b.slot && !__builtin_mul_overflow(k, n, &kn) && b.len == kn) {
    // A constant weight is transposed once so every output reads one row.
    const std::vector<uint16_t>* t =
        prepared_transpose<uint16_t>(*b.slot, b.data, kn, k, n, is_bf16 ? 1 : 0);
    if (t) return gemv_transposed(v, is_bf16, x, x_len, t->data(), t->size(), y, k, n);
  }
  check_geometry(k, n, x_len, b.len);
  if (n == 0) return;
  if (k == 0) return std::fill(y, y + n, 0.0f);
  run_chunks(n, kAxpyChunk, k * n,
             [&](uint64_t j0, uint64_t len) { v.axpy(is_bf16, x, b.data, y, k, n, j0, len); });
}

void half_gemv(bool is_bf16, const HalfGemvWeight& b, const float* x, uint64_t x_len, float* y,
               uint64_t y_len, uint64_t k, uint64_t n) {
  const HalfGemvVariant& v = pick_variant(kHalfGemvVariants);
  half_gemv_with(v, is_bf16, b, x, x_len, y, y_len, k, n);
}

void half_gemv_axpy__scalar(bool is_bf16, const float* x, const uint16_t* b, float* y, uint64_t k,
                            uint64_t n, uint64_t j0, uint64_t len) {
  float* out = y + j0;
  std::fill(out, out + len, 0.0f);
  for (uint64_t t = 0; t < k; ++t) {
    const uint16_t* row = b + t * n + j0;
    for (uint64_t j = 0; j < len; ++j) out[j] = std::fma(widen_half_element(is_bf16, row[j]), x[t], out[j]);
  }
}

void half_gemv_dot__scalar(bool is_bf16, const float* x, const uint16_t* w, float* y, uint64_t k,
                           uint64_t j0, uint64_t len) {
  uint64_t blocks = k / 8;
  uint64_t grouped = blocks / 4 * 4;  // blocks that rotate over the four accumulators
  for (uint64_t j = j0; j < j0 + len; ++j) {
    const uint16_t* row = w + j * k;
    float acc[4][8] = {};
    for (uint64_t blk = 0; blk < blocks; ++blk) {
      float* a = acc[blk < grouped ? blk % 4 : 0];
      for (uint64_t l = 0; l < 8; ++l) {
        uint64_t p = blk * 8 + l;
        a[l] = std::fma(widen_half_element(is_bf16, row[p]), x[p], a[l]);
      }
    }
    float s = 0.0f;
    for (uint64_t l = 0; l < 8; ++l) s = s + ((acc[0][l] + acc[1][l]) + (acc[2][l] + acc[3][l]));
    for (uint64_t p = blocks * 8; p < k; ++p) s = std::fma(widen_half_element(is_bf16, row[p]), x[p], s);
    y[j] = s;
  }
}

}  // namespace dovra::ep_cpu::gemm
