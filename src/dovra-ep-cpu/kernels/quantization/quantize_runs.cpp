#include "dovra-ep-cpu/kernels/quantization/quantize_runs.hpp"

#include <algorithm>
#include <cmath>

#include "dovra-ep-cpu/kernels/gemm/pool.hpp"
#include "dovra-ep-cpu/pick_variant.hpp"

namespace dovra::ep_cpu::quantization {
namespace {

const QuantRunVariant kQuantizeRunsVariants[] = {
    {"u8_quantize__scalar", support::IsaTier::Scalar, &u8_quantize__scalar,
     &u8_dequantize__scalar, &f32_range__scalar},
    {"u8_quantize__avx2", support::IsaTier::Avx2, &u8_quantize__avx2, &u8_dequantize__avx2,
     &f32_range__avx2},
};

// Runs shorter than this stay on the calling thread: at about a nanosecond
// per element, shorter runs finish before a pool dispatch pays for itself.
constexpr uint64_t kParallelElements = uint64_t{1} << 21;
constexpr uint64_t kChunkElements = uint64_t{1} << 18;

template <class F>
void split(uint64_t n, F&& body) {
  if (n < kParallelElements) {
    body(uint64_t{0}, n);
    return;
  }
  const uint64_t chunks = gemm::div_ceil(n, kChunkElements);
  gemm::pool_for(chunks, [&](uint64_t c) {
    const uint64_t first = c * kChunkElements;
    body(first, std::min(kChunkElements, n - first));
  });
}

}  // namespace

std::span<const QuantRunVariant> quant_run_variants() { return kQuantizeRunsVariants; }

void u8_quantize__scalar(const ByteQuantRun& run, uint8_t* out) {
  const ByteClamp clamp = byte_clamp(run.is_signed, run.zero_point);
  for (uint64_t i = 0; i < run.n; ++i) {
    const float r = std::nearbyint(run.x[i] / run.scale);
    if (std::isnan(r)) {
      out[i] = run.nan_byte;
      continue;
    }
    const int32_t q = static_cast<int32_t>(std::clamp(r, clamp.lo, clamp.hi)) + run.zero_point;
    out[i] = static_cast<uint8_t>(q);
  }
}

void u8_dequantize__scalar(const uint8_t* x, uint64_t n, bool is_signed, int32_t zero_point,
                           float scale, float* out) {
  for (uint64_t i = 0; i < n; ++i) {
    const int32_t v = is_signed ? static_cast<int8_t>(x[i]) : x[i];
    out[i] = static_cast<float>(v - zero_point) * scale;
  }
}

std::pair<float, float> f32_range__scalar(const float* x, uint64_t n) {
  float mn = 0.0f, mx = 0.0f;
  for (uint64_t i = 0; i < n; ++i) {
    if (x[i] < mn) mn = x[i];
    if (x[i] > mx) mx = x[i];
  }
  return {mn, mx};
}

void quantize_byte_run(const ByteQuantRun& run, uint8_t* out) {
  const auto& body = pick_variant(kQuantizeRunsVariants).quantize;
  split(run.n, [&](uint64_t first, uint64_t n) {
    ByteQuantRun part = run;
    part.x = run.x + first;
    part.n = n;
    body(part, out + first);
  });
}

void dequantize_byte_run(const uint8_t* x, uint64_t n, bool is_signed, int32_t zero_point,
                         float scale, float* out) {
  const auto& body = pick_variant(kQuantizeRunsVariants).dequantize;
  split(n, [&](uint64_t first, uint64_t count) {
    body(x + first, count, is_signed, zero_point, scale, out + first);
  });
}

std::pair<float, float> range_with_zero(const float* x, uint64_t n) {
  return pick_variant(kQuantizeRunsVariants).range(x, n);
}

}  // namespace dovra::ep_cpu::quantization
