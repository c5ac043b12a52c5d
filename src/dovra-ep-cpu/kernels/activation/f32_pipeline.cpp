#include "dovra-ep-cpu/kernels/activation/f32_pipeline.hpp"

#include <algorithm>
#include <vector>

#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/activation/activation_dispatch.hpp"
#include "dovra-ep-cpu/kernels/convert/convert.hpp"
#include "dovra-support/cpu_features.hpp"

namespace dovra::ep_cpu::activation {
namespace {

using ir::DataType;
using Narrow = void (*)(std::span<const float>, std::span<uint16_t>);

uint64_t saturating_end(const void* p, uint64_t bytes) {
  auto a = reinterpret_cast<uintptr_t>(p);
  return a > UINTPTR_MAX - bytes ? UINTPTR_MAX : a + bytes;
}

// The narrowing of a contiguous half-precision output, when the processor
// has the vector conversions for it; null otherwise.
Narrow staged_narrowing(const ep::TensorViewMut& out) {
  if (!vector_half_conversions()) return nullptr;
  if (out.dtype == DataType::Float16) return &f32_slice_to_f16;
  if (out.dtype == DataType::BFloat16) return &f32_slice_to_bf16;
  return nullptr;
}

void stage_half_output(F32Body body, std::span<const float> x, Narrow narrow, uint16_t* out) {
  SerialScope serial;
  uint64_t n = x.size();
  std::vector<float> scratch(std::min(n, kStageScratchMax), 0.0f);
  for (uint64_t s = 0; s < n;) {
    uint64_t e = next_stage_end(s, n);
    uint64_t len = e - s;
    DOVRA_ASSERT(len <= scratch.size(), "staging chunk larger than its scratch");
    body(x.data() + s, len, scratch.data());
    narrow(std::span<const float>(scratch.data(), len), std::span<uint16_t>(out + s, len));
    s = e;
  }
}

}  // namespace

uint64_t next_stage_end(uint64_t start, uint64_t n) {
  uint64_t e = std::min(start + kStageChunk, n);
  return n - e < kStageMergeBelow ? n : e;
}

bool byte_ranges_overlap(const void* a, uint64_t a_bytes, const void* b, uint64_t b_bytes) {
  uint64_t a0 = reinterpret_cast<uintptr_t>(a), b0 = reinterpret_cast<uintptr_t>(b);
  return a0 < saturating_end(b, b_bytes) && b0 < saturating_end(a, a_bytes);
}

ep::EpResult<void> f32_unary_pipeline(std::string_view name, F32Body body,
                                      const ep::TensorView& input, const ep::TensorViewMut& out) {
  F32Input x = DOVRA_TRY(kernel_input_as_f32(name, input));
  uint64_t n = x.size();
  std::byte* out_addr = out.data + out.byte_offset;
  bool fits = out.is_contiguous() && out.element_count() == n;
  if (fits && out.dtype == DataType::Float32 &&
      !byte_ranges_overlap(x.values().data(), n * 4, out_addr, n * 4)) {
    if (n == 0) return support::ok;
    DOVRA_TRY(out.check_raw_layout());
    body(x.values().data(), n, reinterpret_cast<float*>(out_addr));
    return support::ok;
  }
  if (fits && n > 0) {
    if (Narrow narrow = staged_narrowing(out)) {
      DOVRA_TRY(out.check_raw_layout());
      stage_half_output(body, x.values(), narrow, reinterpret_cast<uint16_t*>(out_addr));
      return support::ok;
    }
  }
  std::vector<float> y(n, 0.0f);
  {
    SerialScope serial;
    if (n > 0) body(x.values().data(), n, y.data());
  }
  return write_output_from_f32(name, out, y);
}

}  // namespace dovra::ep_cpu::activation
