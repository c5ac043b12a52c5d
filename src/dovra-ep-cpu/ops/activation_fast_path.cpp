#include "dovra-ep-cpu/ops/activation_fast_path.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dovra-ep-cpu/kernels/activation/f32_pipeline.hpp"
#include "dovra-ep-cpu/kernels/activation/activation_dispatch.hpp"
#include "dovra-ep-cpu/kernels/convert/convert.hpp"
#include "dovra-ir/layout.hpp"

namespace dovra::ep_cpu {
namespace {

using ir::DataType;
constexpr uint64_t kBlock = 1024;

void relu_slice(const UnaryF32Op&, std::span<const float> src, std::span<float> dst) {
  uint64_t n = std::min(src.size(), dst.size());
  activation::relu_f32(src.data(), n, dst.data(), n);
}

float relu_single(const UnaryF32Op&, float x) { return 0.0f > x ? 0.0f : x; }

// Half-precision data, block by block through two stack buffers.
void run_half_blocks(const UnaryF32Op& op, const uint16_t* in, uint16_t* out, uint64_t n,
                     bool bf16) {
  float wide[kBlock];
  float result[kBlock];
  for (uint64_t s = 0; s < n; s += kBlock) {
    uint64_t len = std::min(kBlock, n - s);
    std::span<const uint16_t> src(in + s, len);
    std::span<float> w(wide, len), r(result, len);
    if (bf16) bf16_slice_to_f32(src, w); else f16_slice_to_f32(src, w);
    op.slice(op, w, r);
    std::span<uint16_t> dst(out + s, len);
    if (bf16) f32_slice_to_bf16(r, dst); else f32_slice_to_f16(r, dst);
  }
}

}  // namespace

UnaryF32Op relu_unary_op() { return UnaryF32Op{&relu_slice, &relu_single}; }

bool dense_unary_fast_path(const UnaryF32Op& op, const ep::TensorView& input,
                           const ep::TensorViewMut& output) {
  if (!std::ranges::equal(input.dims, output.dims) ||
      !std::ranges::equal(input.strides, output.strides) ||
      !ir::is_dense_layout(input.dims, input.strides))
    return false;
  if (input.dtype != output.dtype || input.data == nullptr || output.data == nullptr) return false;
  uint64_t n = input.element_count();
  const std::byte* src = input.data + input.byte_offset;
  std::byte* dst = output.data + output.byte_offset;
  switch (input.dtype) {
    case DataType::Float32: {
      std::span<const float> in(reinterpret_cast<const float*>(src), n);
      std::span<float> out(reinterpret_cast<float*>(dst), n);
      if (!activation::byte_ranges_overlap(src, n * 4, dst, n * 4)) {
        op.slice(op, in, out);
      } else {
        std::vector<float> copy(in.begin(), in.end());
        op.slice(op, copy, out);
      }
      return true;
    }
    case DataType::Float16:
    case DataType::BFloat16: {
      // Blocks read before they are written, so an exact in-place run is
      // safe; a partial overlap goes through a copy.
      const auto* in = reinterpret_cast<const uint16_t*>(src);
      auto* out = reinterpret_cast<uint16_t*>(dst);
      bool bf16 = input.dtype == DataType::BFloat16;
      if (src != dst && activation::byte_ranges_overlap(src, n * 2, dst, n * 2)) {
        std::vector<uint16_t> copy(in, in + n);
        run_half_blocks(op, copy.data(), out, n, bf16);
      } else {
        run_half_blocks(op, in, out, n, bf16);
      }
      return true;
    }
    default: return false;
  }
}

}  // namespace dovra::ep_cpu
