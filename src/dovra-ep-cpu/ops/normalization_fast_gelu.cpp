// FastGelu: GELU by its tanh approximation, of X or of X + bias along the
// last axis, on the shared GELU bodies.
//
// A Float32 output is written in place (and may be split over the pool); a
// contiguous Float16 or BFloat16 output is filled chunk by chunk through a
// small f32 scratch, so no full-size f32 buffer is made; anything else goes
// through one f32 buffer and the output writer.
#include <algorithm>

#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/activation/activation_dispatch.hpp"
#include "dovra-ep-cpu/kernels/contrib_fused/contrib_fused.hpp"
#include "dovra-ep-cpu/kernels/convert/convert.hpp"
#include "dovra-ep-cpu/ops/gelu.hpp"
#include "dovra-ep-cpu/ops/normalization.hpp"
#include "dovra-ep-cpu/ops/normalization_common.hpp"

namespace dovra::ep_cpu {
namespace {

using ir::DataType;
using namespace norm_detail;

constexpr std::string_view kNormalizationFastGeluOp = "FastGelu";
constexpr uint64_t kNarrowChunk = 8192;
constexpr uint64_t kNarrowMinTail = 32;

// The output may take f32 results straight: Float32, contiguous, n elements,
// sharing no byte with x or the bias.
bool direct_output(const ep::TensorViewMut& out, std::span<const float> x,
                   std::span<const float> bias) {
  if (!f32_output_is_direct(out, x.size(), x.data(), x.size())) return false;
  return !bytes_overlap(out.data + out.byte_offset, x.size() * 4, bias.data(), bias.size() * 4);
}

// Chunks of 8192 (the last absorbing a remainder below 32), each computed
// into the scratch and narrowed into the output at its position.
void narrow_in_chunks(std::span<const float> x, uint16_t* out, bool bf16) {
  activation::SerialScope serial;
  uint64_t n = x.size();
  std::vector<float> scratch(std::min<uint64_t>(n, kNarrowChunk + kNarrowMinTail));
  for (uint64_t first = 0; first < n;) {
    uint64_t len = std::min(kNarrowChunk, n - first);
    if (n - first - len < kNarrowMinTail) len = n - first;
    activation::gelu_tanh_f32(x.data() + first, len, scratch.data(), len);
    std::span<const float> chunk(scratch.data(), len);
    if (bf16)
      f32_slice_to_bf16(chunk, {out + first, len});
    else
      f32_slice_to_f16(chunk, {out + first, len});
    first += len;
  }
}

bool narrows_in_chunks(const ep::TensorViewMut& out, uint64_t n) {
  if (n == 0 || !out.is_contiguous() || out.element_count() != n) return false;
  bool simd = vector_half_conversions();
  return simd && (out.dtype == DataType::BFloat16 || out.dtype == DataType::Float16);
}

ep::EpResult<void> fast_gelu_write(ep::TensorViewMut& out, std::span<const float> x) {
  uint64_t n = x.size();
  if (direct_output(out, x, {})) {
    DOVRA_TRY(out.check_raw_layout());
    activation::gelu_tanh_f32(x.data(), n, out.contiguous_span<float>().data(), n);
    return support::ok;
  }
  if (narrows_in_chunks(out, n)) {
    DOVRA_TRY(out.check_raw_layout());
    narrow_in_chunks(x, out.contiguous_span<uint16_t>().data(), out.dtype == DataType::BFloat16);
    return support::ok;
  }
  std::vector<float> y(n, 0.0f);
  {
    activation::SerialScope serial;
    activation::gelu_tanh_f32(x.data(), n, y.data(), n);
  }
  return write_output_from_f32(kNormalizationFastGeluOp, out, y);
}

ep::EpResult<void> fast_gelu_bias_write(ep::TensorViewMut& out, std::span<const float> x,
                                        std::span<const float> bias) {
  uint64_t n = x.size(), l = bias.size();
  if (direct_output(out, x, bias)) {
    DOVRA_TRY(out.check_raw_layout());
    activation::bias_gelu_tanh_f32(bias.data(), l, x.data(), n,
                                   out.contiguous_span<float>().data(), n);
    return support::ok;
  }
  std::vector<float> y(n, 0.0f);
  {
    activation::SerialScope serial;
    activation::bias_gelu_tanh_f32(bias.data(), l, x.data(), n, y.data(), n);
  }
  return write_output_from_f32(kNormalizationFastGeluOp, out, y);
}

}  // namespace

ep::EpResult<void> FastGeluKernel::execute(std::span<const ep::TensorView> inputs,
                                           std::span<ep::TensorViewMut> outputs) const {
  DOVRA_TRY(check_arity(kNormalizationFastGeluOp, inputs.size(), 1, 2, outputs.size(), 1));
  DOVRA_TRY(check_float_operand_dtypes(kNormalizationFastGeluOp, inputs, outputs));
  F32Input x = DOVRA_TRY(kernel_input_as_f32(kNormalizationFastGeluOp, inputs[0]));
  if (inputs.size() == 1) return fast_gelu_write(outputs[0], x.values());
  F32Input bias = DOVRA_TRY(kernel_input_as_f32(kNormalizationFastGeluOp, inputs[1]));
  uint64_t l = DOVRA_TRY(check_bias_last_dim(kNormalizationFastGeluOp, inputs[0].dims, bias.size()));
  if (l == 0) return fast_gelu_write(outputs[0], x.values());
  return fast_gelu_bias_write(outputs[0], x.values(), bias.values());
}

}  // namespace dovra::ep_cpu
