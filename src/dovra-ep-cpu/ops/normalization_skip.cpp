// The residual-add normalisations and FastGelu.
#include <algorithm>

#include <fmt/format.h>

#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/contrib_fused/contrib_fused.hpp"
#include "dovra-ep-cpu/kernels/layernorm/layernorm.hpp"
#include "dovra-ep-cpu/ops/normalization.hpp"
#include "dovra-ep-cpu/ops/normalization_common.hpp"
#include "dovra-ep-cpu/task_runtime/parallel_for.hpp"
#include "dovra-ep-cpu/kernels/strided/strided.hpp"
#include "dovra-ep-cpu/element_types.hpp"

namespace dovra::ep_cpu {
namespace {

using ir::DataType;
using namespace norm_detail;

constexpr std::string_view kSkipLn = "SkipLayerNormalization";


// Element types of SkipLayerNormalization: inputs all T; outputs 0 to 2 are
// Float32 or T, the sum output (3) and later ones T. An output without
// storage is one the graph does not use.
ep::EpResult<void> check_skip_layer_norm_types(std::span<const ep::TensorView> inputs,
                                               std::span<const ep::TensorViewMut> outputs) {
  DataType t = inputs[0].dtype;
  if (!is_half_or_single(t))
    return support::err(kernel_failed(fmt::format(
        "SkipLayerNormalization: unsupported dtype {}; expected Float16, BFloat16, or Float32",
        type_name(t))));
  for (size_t i = 0; i < inputs.size(); ++i)
    if (optional_input_present(inputs, i) && inputs[i].dtype != t)
      return support::err(kernel_failed(fmt::format(
          "SkipLayerNormalization: input dtypes must all match (got input {})", type_name(t))));
  for (size_t i = 0; i < outputs.size(); ++i) {
    DataType o = outputs[i].dtype;
    if (outputs[i].data == nullptr) continue;
    if (i < 3 && o != DataType::Float32 && o != t)
      return support::err(
          kernel_failed(fmt::format("SkipLayerNormalization: output {} must have dtype Float32 or {}, got {}",
                             i, type_name(t), type_name(o))));
    if (i >= 3 && o != t)
      return support::err(kernel_failed(fmt::format(
          "SkipLayerNormalization: output {} must have dtype {}, got {}", i, type_name(t),
          type_name(o))));
  }
  return support::ok;
}

}  // namespace

ep::EpResult<void> SkipLayerNormalizationKernel::execute(
    std::span<const ep::TensorView> inputs, std::span<ep::TensorViewMut> outputs) const {
  DOVRA_TRY(check_arity(kSkipLn, inputs.size(), 3, 5, outputs.size(), 1));
  DOVRA_TRY(check_skip_layer_norm_types(inputs, outputs));
  F32Input x = DOVRA_TRY(kernel_input_as_f32(kSkipLn, inputs[0]));
  F32Input skip = DOVRA_TRY(kernel_input_as_f32(kSkipLn, inputs[1]));
  if (!same_dims(inputs[0].dims, inputs[1].dims) || x.size() != skip.size())
    return support::err(kernel_failed("SkipLayerNormalization: skip must have the same shape as X"));
  F32Input gamma = DOVRA_TRY(kernel_input_as_f32(kSkipLn, inputs[2]));
  std::optional<F32Input> beta, bias;
  if (optional_input_present(inputs, 3)) beta.emplace(DOVRA_TRY(kernel_input_as_f32(kSkipLn, inputs[3])));
  std::optional<std::span<const float>> bias_values;
  if (optional_input_present(inputs, 4)) {
    bias.emplace(DOVRA_TRY(kernel_input_as_f32(kSkipLn, inputs[4])));
    DOVRA_TRY(check_bias_last_dim(kSkipLn, inputs[0].dims, bias->size()));
    bias_values = bias->values();
  }
  std::optional<uint64_t> beta_count;
  if (beta) beta_count = beta->size();
  LayerNormGeometry g =
      DOVRA_TRY(layer_norm_geometry(inputs[0].dims, gamma.size(), beta_count, -1));
  const uint64_t n = x.size(), h = g.norm_size;
  // The whole sum is kept only when output 3 wants it; otherwise each piece
  // of rows sums into scratch of its own.
  const bool keep_sum = outputs.size() >= 4;
  std::vector<float> sum(keep_sum ? n : 0), mean(g.rows), inv(g.rows), owned_y;
  ep::TensorViewMut& y_out = outputs[0];
  const bool direct = f32_output_is_direct(y_out, n, x.values().data(), n) &&
                      f32_output_is_direct(y_out, n, skip.values().data(), n);
  if (direct) DOVRA_TRY(y_out.check_raw_layout());
  else owned_y.assign(n, 0.0f);
  float* y = direct ? y_out.contiguous_span<float>().data() : owned_y.data();
  const float* gamma_p = gamma.values().data();
  const float* beta_p = beta ? beta->values().data() : nullptr;
  // Rows go in pieces: the residual sum of a piece, then its normalisation
  // while the sum is still in cache.
  const uint64_t per = layer_norm_rows_per_piece(h);
  task_runtime::parallel_for_chunks(g.rows, per, 1, [&](uint64_t first, uint64_t end) {
    std::vector<float> scratch(keep_sum ? 0 : per * h);
    for (uint64_t c = first; c < end; ++c) {
      uint64_t a = c * per, b = std::min(g.rows, a + per);
      std::span<float> piece = keep_sum ? std::span<float>(sum).subspan(a * h, (b - a) * h)
                                        : std::span<float>(scratch).first((b - a) * h);
      skip_bias_sum_into(x.values().subspan(a * h, piece.size()),
                         skip.values().subspan(a * h, piece.size()), bias_values, piece);
      layer_norm_rows(piece.data(), b - a, h, gamma_p, beta_p, epsilon_, y + a * h,
                      mean.data() + a, inv.data() + a);
    }
  });
  if (!direct) DOVRA_TRY(write_output_from_f32(kSkipLn, y_out, owned_y));
  if (outputs.size() >= 2) DOVRA_TRY(write_output_from_f32(kSkipLn, outputs[1], mean));
  if (outputs.size() >= 3) DOVRA_TRY(write_output_from_f32(kSkipLn, outputs[2], inv));
  if (outputs.size() >= 4) DOVRA_TRY(write_output_from_f32(kSkipLn, outputs[3], sum));
  return support::ok;
}

}  // namespace dovra::ep_cpu
