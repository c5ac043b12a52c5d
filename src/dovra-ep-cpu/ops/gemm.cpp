#include "dovra-ep-cpu/ops/gemm.hpp"

#include <fmt/format.h>

#include "dovra-ep-cpu/ops/half_operands.hpp"
#include "dovra-ep-cpu/kernels/gemm/backend.hpp"
#include "dovra-ep-cpu/kernels/gemm/f32_gemm.hpp"
#include "dovra-ep-cpu/kernels/gemm/half_gemm.hpp"
#include "dovra-ep-cpu/kernels/gemm/half_gemv.hpp"
#include "dovra-ep-cpu/kernels/gemm/sgemm.hpp"
#include "dovra-ep-cpu/kernels/gemm/weight_transpose.hpp"

namespace dovra::ep_cpu {
namespace {

using ir::DataType;
using support::err;

// Single-row product of a 16-bit weight; the [N, K] weight of transB goes
// straight to the dot form.
ep::EpResult<std::optional<std::vector<float>>> gemm_half_gemv_path(
    MatMulKernelState& state, const ep::TensorView& a, const ep::TensorView& b, GemmDims d,
    bool trans_b, std::string_view name) {
  std::optional<bool> is_bf16 = same_half_kind(a, b);
  uint64_t kn = 0;
  if (!is_bf16 || d.m != 1 || !b.is_contiguous() || __builtin_mul_overflow(d.k, d.n, &kn) ||
      b.element_count() != kn || !gemm::half_gemv_supported(*is_bf16) ||
      !gemm::half_gemv_switch_on())
    return std::optional<std::vector<float>>();
  DOVRA_TRY(b.check_raw_layout());
  F32Input x = DOVRA_TRY(input_as_f32_cached(state, 0, a, name));
  if (x.size() != d.k) return std::optional<std::vector<float>>();
  std::vector<float> y(d.n, 0.0f);
  gemm::HalfGemvWeight w{half_data(b), kn, trans_b, state.constant_input[1], &state.half_weight};
  gemm::half_gemv(*is_bf16, w, x.values().data(), x.size(), y.data(), y.size(), d.k, d.n);
  return std::optional(std::move(y));
}

ep::EpResult<std::vector<float>> gemm_f32_path(MatMulKernelState& state, const ep::TensorView& a,
                                               const ep::TensorView& b, GemmDims d, bool trans_a,
                                               bool trans_b, std::string_view name) {
  F32Input a32 = DOVRA_TRY(input_as_f32_cached(state, 0, a, name));
  F32Input b32 = DOVRA_TRY(input_as_f32_cached(state, 1, b, name));
  std::shared_ptr<const std::vector<float>> a_owned, b_owned;
  std::span<const float> a_rows = a32.values(), b_rows = b32.values();
  if (trans_a) {
    a_owned = gemm::transpose_row_major_f32(a_rows.data(), a_rows.size(), d.k, d.m);
    a_rows = *a_owned;
  }
  bool generic = gemm::use_generic_gemm_backend();
  // A constant weight is packed once, straight from its stored [n, k] form
  // under transB, so the packed path never needs the transposed copy.
  const std::vector<float>* packed = nullptr;
  if (!generic && state.constant_input[1] && d.m != 0 && d.k != 0 && d.n != 0 &&
      gemm::sgemm_reads_prepacked_b(d.m, d.n))
    packed = gemm::prepared_packed_panels(state.packed_weight, b_rows.data(), b_rows.size(), d.k,
                                          d.n, trans_b);
  if (packed) {
    // With panels given the driver never reads B itself (one row walks the
    // panels too), so its stored form does not matter here.
    std::vector<float> y(d.m * d.n, 0.0f);
    DOVRA_TRY(gemm::matmul_parallel_rows(false, a_rows.data(), a_rows.size(), b_rows.data(),
                                         b_rows.size(), y.data(), y.size(), d.m, d.k, d.n,
                                         packed->data(), packed->size()));
    return y;
  }
  if (trans_b) {
    const std::vector<float>* prepared = nullptr;
    if (state.constant_input[1])
      prepared = gemm::prepared_transpose<float>(state.transposed_weight, b_rows.data(),
                                                 b_rows.size(), d.n, d.k, 0);
    if (prepared) {
      b_rows = *prepared;
    } else {
      b_owned = gemm::transpose_row_major_f32(b_rows.data(), b_rows.size(), d.n, d.k);
      b_rows = *b_owned;
    }
  }
  std::vector<float> y(d.m * d.n, 0.0f);
  if (d.m != 0 && d.n != 0 && d.k != 0)
    DOVRA_TRY(gemm::matmul_parallel_rows(generic, a_rows.data(),
                                         a_rows.size(), b_rows.data(), b_rows.size(), y.data(),
                                         y.size(), d.m, d.k, d.n));
  return y;
}

}  // namespace

ep::EpResult<std::vector<uint64_t>> broadcast_input_strides(std::span<const uint64_t> dims,
                                                            std::span<const uint64_t> out_dims) {
  auto refuse = [&] {
    return err(ep::EpError(ir::IrError{ir::IrError::BroadcastIncompatible{
        std::vector<uint64_t>(dims.begin(), dims.end()),
        std::vector<uint64_t>(out_dims.begin(), out_dims.end())}}));
  };
  if (dims.size() > out_dims.size()) return refuse();
  std::vector<uint64_t> strides(out_dims.size(), 0);
  uint64_t stride = 1;
  for (size_t i = dims.size(); i-- > 0;) {
    size_t o = i + out_dims.size() - dims.size();
    if (dims[i] == out_dims[o]) strides[o] = dims[i] == 1 ? 0 : stride;
    else if (dims[i] != 1) return refuse();
    stride *= dims[i];
  }
  return strides;
}

ep::EpResult<GemmDims> gemm_dims(const ep::TensorView& a, const ep::TensorView& b, bool trans_a,
                                 bool trans_b, std::string_view name) {
  if (a.dims.size() != 2 || b.dims.size() != 2)
    return err(ep::EpError::kernel_failed(fmt::format("{}: A and B must be 2-D, got {} and {}",
                                                      name, a.dims.size(), b.dims.size())));
  GemmDims d{a.dims[trans_a ? 1 : 0], a.dims[trans_a ? 0 : 1], b.dims[trans_b ? 0 : 1]};
  uint64_t kb = b.dims[trans_b ? 1 : 0];
  if (d.k != kb)
    return err(ep::EpError::kernel_failed(
        fmt::format("{}: inner dims disagree ({} vs {})", name, d.k, kb)));
  return d;
}

ep::EpResult<std::vector<float>> gemm_product(MatMulKernelState& state, const ep::TensorView& a,
                                              const ep::TensorView& b, bool trans_a,
                                              bool trans_b, std::string_view name) {
  GemmDims d = DOVRA_TRY(gemm_dims(a, b, trans_a, trans_b, name));
  if (!trans_a)
    if (auto y = DOVRA_TRY(gemm_half_gemv_path(state, a, b, d, trans_b, name))) return std::move(*y);
  std::optional<bool> is_bf16 = same_half_kind(a, b);
  if (is_bf16 && a.is_contiguous() && b.is_contiguous()) {
    DOVRA_TRY(a.check_raw_layout());
    DOVRA_TRY(b.check_raw_layout());
    std::vector<float> y(d.m * d.n, 0.0f);
    if (d.k != 0 && !y.empty()) {
      gemm::HalfOperand ha{half_data(a), a.element_count(), trans_a ? 1 : d.k, trans_a ? d.m : 1};
      gemm::HalfOperand hb{half_data(b), b.element_count(), trans_b ? 1 : d.n, trans_b ? d.k : 1};
      gemm::half_gemm(*is_bf16, ha, hb, y.data(), y.size(), d.m, d.k, d.n);
    }
    return y;
  }
  return gemm_f32_path(state, a, b, d, trans_a, trans_b, name);
}

ep::EpResult<void> GemmKernel::execute(std::span<const ep::TensorView> inputs,
                                       std::span<ep::TensorViewMut> outputs) const {
  DOVRA_TRY(check_io_counts("Gemm", inputs.size(), 2, 3, outputs.size()));
  if (inputs[0].dtype == DataType::Float64 && inputs[1].dtype == DataType::Float64)
    return gemm_f64(inputs, attrs_, outputs[0]);
  std::vector<float> y =
      DOVRA_TRY(gemm_product(*state_, inputs[0], inputs[1], attrs_.trans_a, attrs_.trans_b, "Gemm"));
  if (attrs_.alpha != 1.0f)
    for (float& v : y) v = attrs_.alpha * v;
  if (inputs.size() == 3 && !(attrs_.beta == 0.0f)) {
    const ep::TensorView& c = inputs[2];
    uint64_t m = inputs[0].dims[attrs_.trans_a ? 1 : 0];
    uint64_t n = inputs[1].dims[attrs_.trans_b ? 0 : 1];
    F32Input c32 = DOVRA_TRY(kernel_input_as_f32("Gemm", c));
    const uint64_t out_dims[2] = {m, n};
    std::vector<uint64_t> s = DOVRA_TRY(broadcast_input_strides(c.dims, out_dims));
    std::span<const float> cv = c32.values();
    for (uint64_t i = 0; i < m; ++i)
      for (uint64_t j = 0; j < n; ++j)
        y[i * n + j] = cv[i * s[0] + j * s[1]] * attrs_.beta + y[i * n + j];
  }
  return write_output_from_f32("Gemm", outputs[0], y);
}

}  // namespace dovra::ep_cpu
