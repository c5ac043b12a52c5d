// SkipSimplifiedLayerNormalization: RMS normalisation of X + skip (+ bias)
// over the last axis, the skip broadcast to X.
//
// When the skip has X's dims and the outputs are contiguous Float32, Y and
// the sum are written straight into the outputs row by row; otherwise rows
// go through owned buffers and the output writer. Rows are split over the
// task pool either way. An optional output of a shape other than
// the one it must have is refused before anything is written, because
// leaving it unwritten would hand the caller uninitialised memory.
#include <fmt/format.h>

#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/rmsnorm/rmsnorm.hpp"
#include "dovra-ep-cpu/kernels/skip_norm/skip_norm.hpp"
#include "dovra-ep-cpu/ops/normalization.hpp"
#include "dovra-ep-cpu/ops/normalization_common.hpp"
#include "dovra-ep-cpu/task_runtime/parallel_for.hpp"
#include "dovra-ep-cpu/kernels/strided/strided.hpp"

namespace dovra::ep_cpu {
namespace {

using ir::DataType;
using namespace norm_detail;

constexpr std::string_view kNormalizationSkipSimplifiedOp = "SkipSimplifiedLayerNormalization";

// Which optional outputs take part; each must have its expected shape.
struct OptionalOutputs {
  bool mean = false, inv = false, sum = false;
};

ep::EpResult<OptionalOutputs> optional_outputs(std::span<const ep::TensorViewMut> outputs,
                                               std::span<const uint64_t> x_dims) {
  std::vector<uint64_t> stat_dims(x_dims.begin(), x_dims.end());
  stat_dims.back() = 1;
  OptionalOutputs o;
  for (size_t i = 1; i < outputs.size(); ++i) {
    if (outputs[i].data == nullptr) continue;  // not used by the graph
    std::span<const uint64_t> want = i == 3 ? x_dims : std::span<const uint64_t>(stat_dims);
    if (!same_dims(outputs[i].dims, want))
      return support::err(kernel_failed(fmt::format("{}: output {} must have shape {}, got {}", kNormalizationSkipSimplifiedOp, i,
                                             dims_text(want), dims_text(outputs[i].dims))));
    (i == 1 ? o.mean : i == 2 ? o.inv : o.sum) = true;
  }
  return o;
}

bool direct_f32(const ep::TensorViewMut& out, std::span<const uint64_t> x_dims) {
  return out.dtype == DataType::Float32 && out.is_contiguous() && same_dims(out.dims, x_dims);
}

}  // namespace

ep::EpResult<void> SkipSimplifiedLayerNormKernel::execute(
    std::span<const ep::TensorView> inputs, std::span<ep::TensorViewMut> outputs) const {
  DOVRA_TRY(check_arity(kNormalizationSkipSimplifiedOp, inputs.size(), 3, 4, outputs.size(), 1));
  if (outputs.size() > 4)
    return support::err(
        kernel_failed(fmt::format("{}: expected at most 4 outputs, got {}", kNormalizationSkipSimplifiedOp, outputs.size())));
  F32Input x = DOVRA_TRY(kernel_input_as_f32(kNormalizationSkipSimplifiedOp, inputs[0]));
  F32Input skip = DOVRA_TRY(kernel_input_as_f32(kNormalizationSkipSimplifiedOp, inputs[1]));
  F32Input gamma = DOVRA_TRY(kernel_input_as_f32(kNormalizationSkipSimplifiedOp, inputs[2]));
  std::optional<F32Input> bias;
  if (optional_input_present(inputs, 3)) bias.emplace(DOVRA_TRY(kernel_input_as_f32(kNormalizationSkipSimplifiedOp, inputs[3])));
  std::span<const uint64_t> x_dims = inputs[0].dims;
  if (x_dims.empty()) return support::err(kernel_failed(fmt::format("{}: input must have rank at least 1", kNormalizationSkipSimplifiedOp)));
  uint64_t h = x_dims.back();
  if (h == 0)
    return support::err(kernel_failed(fmt::format("{}: hidden (last) dimension must be non-empty", kNormalizationSkipSimplifiedOp)));
  if (!dims_suffix_equal(x_dims, x_dims.size() - 1, inputs[2].dims) || gamma.size() != h)
    return support::err(kernel_failed(fmt::format("{}: gamma must have shape [{}], got {}", kNormalizationSkipSimplifiedOp, h,
                                           dims_text(inputs[2].dims))));
  if (bias && (bias->size() != h || inputs[3].dims.size() != 1 || inputs[3].dims[0] != h))
    return support::err(kernel_failed(fmt::format("{}: bias must have shape [{}], got {}", kNormalizationSkipSimplifiedOp, h,
                                           dims_text(inputs[3].dims))));
  uint64_t rows = x.size() / h;
  OptionalOutputs opt = DOVRA_TRY(optional_outputs(outputs, x_dims));
  const float* b = bias ? bias->values().data() : nullptr;
  AddSkipSumSquaresFn add = best_add_skip_sum_squares();
  std::vector<float> inv(opt.inv ? rows : 0);

  // X, skip, gamma and bias are row-major f32 here whatever their views.
  bool direct = same_dims(inputs[1].dims, x_dims) && direct_f32(outputs[0], x_dims) &&
                (!opt.sum || direct_f32(outputs[3], x_dims));
  std::vector<uint64_t> strides;
  if (!direct) strides = DOVRA_TRY(skip_broadcast_strides(inputs[1].dims, x_dims));
  if (direct) {
    DOVRA_TRY(outputs[0].check_raw_layout());
    if (opt.sum) DOVRA_TRY(outputs[3].check_raw_layout());
  }
  std::vector<float> owned_y(direct ? 0 : x.size(), 0.0f);
  std::vector<float> owned_sums(!direct && opt.sum ? x.size() : 0);
  float* y = direct ? outputs[0].contiguous_span<float>().data() : owned_y.data();
  float* sums = !opt.sum ? nullptr
                : direct ? outputs[3].contiguous_span<float>().data()
                         : owned_sums.data();
  const bool skip_along_row = direct || strides.back() == 1;
  const size_t outer_rank = x_dims.size() - 1;
  const float* xv = x.values().data();
  const float* sv = skip.values().data();
  // Rows are independent: each piece keeps its own scratch rows.
  const uint64_t per = rms_rows_per_piece(h);
  task_runtime::parallel_for_chunks(rows, per, 1, [&](uint64_t first, uint64_t end) {
    std::vector<float> scratch(opt.sum ? 0 : h), skip_row(skip_along_row ? 0 : h);
    for (uint64_t k = first * per; k < std::min(rows, end * per); ++k) {
      uint64_t u = k * h;
      if (!direct) {
        u = 0;
        for (uint64_t d = outer_rank, rest = k; d-- > 0;) {
          u += (rest % x_dims[d]) * strides[d];
          rest /= x_dims[d];
        }
      }
      const float* s = sv + u;
      if (!skip_along_row) {
        std::fill(skip_row.begin(), skip_row.end(), sv[u]);
        s = skip_row.data();
      }
      float* dst = opt.sum ? sums + k * h : scratch.data();
      float t = add(xv + k * h, s, b, dst, h);
      float r = inverse_rms(t, h, epsilon_);
      if (opt.inv) inv[k] = r;
      rms_scale_row({dst, h}, {y + k * h, h}, gamma.values(), r);
    }
  });
  if (direct) {
    if (opt.mean) DOVRA_TRY(write_output_from_f32(kNormalizationSkipSimplifiedOp, outputs[1], std::vector<float>(rows, 0.0f)));
    if (opt.inv) DOVRA_TRY(write_output_from_f32(kNormalizationSkipSimplifiedOp, outputs[2], inv));
    return support::ok;
  }
  DOVRA_TRY(write_output_from_f32(kNormalizationSkipSimplifiedOp, outputs[0], owned_y));
  if (opt.mean) DOVRA_TRY(write_output_from_f32(kNormalizationSkipSimplifiedOp, outputs[1], std::vector<float>(rows, 0.0f)));
  if (opt.inv) DOVRA_TRY(write_output_from_f32(kNormalizationSkipSimplifiedOp, outputs[2], inv));
  if (opt.sum) DOVRA_TRY(write_output_from_f32(kNormalizationSkipSimplifiedOp, outputs[3], owned_sums));
  return support::ok;
}

}  // namespace dovra::ep_cpu
