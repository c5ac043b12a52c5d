// FusedGemm and FusedMatMulBias: a matrix product with its bias (and, for
// FusedGemm, its scaling and activation) in one node.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "dovra-ep-cpu/attributes.hpp"
#include "dovra-ep-cpu/kernels/activation/activation_dispatch.hpp"
#include "dovra-ep-cpu/kernels/elementwise/fast_paths.hpp"
#include "dovra-ep-cpu/kernels/gemm/backend.hpp"
#include "dovra-ep-cpu/ops/gemm.hpp"
#include "dovra-ep-cpu/task_runtime/parallel_for.hpp"
#include "dovra-ep-cpu/tensor_walk.hpp"

namespace dovra::ep_cpu {
namespace {

using support::err;

// Elements of bias addition a task takes at least.
constexpr uint64_t kBiasRowsPieceElements = 32768;

ep::EpError output_count_error(std::string_view name, uint64_t count, uint64_t produced) {
  return ep::EpError::kernel_failed(
      fmt::format("{}: output element count {} does not match produced {}", name, count, produced));
}

// y[j] = bias[offset of j] * scale + y[j] over the output's indices in
// row-major order.
ep::EpResult<void> add_broadcast(std::string_view name, std::span<const float> bias,
                                 std::span<const uint64_t> bias_dims,
                                 const ep::TensorViewMut& out, std::vector<float>& y,
                                 float scale) {
  std::vector<uint64_t> s = DOVRA_TRY(broadcast_input_strides(bias_dims, out.dims));
  uint64_t count = out.element_count();
  if (count != y.size()) return err(output_count_error(name, count, y.size()));
  if (count == 0) return support::ok;
  std::vector<int64_t> strides(s.begin(), s.end());
  uint64_t j = 0;
  for_each_offset(out.dims, strides, [&](int64_t off) {
    y[j] = bias[static_cast<uint64_t>(off)] * scale + y[j];
    ++j;
  });
  return support::ok;
}

// Relu and LeakyRelu go through the activation dispatchers (8-lane bodies
// with their scalar twins, the same values); `v < 0` keeps -0 and NaN.
void apply_activation(const FusedGemmAttributes& a, float* y, uint64_t count) {
  switch (a.activation) {
    case FusedActivation::Relu:
      return activation::relu_f32(y, count, y, count);
    case FusedActivation::LeakyRelu:
      return activation::leaky_relu_f32(y, count, y, count, a.activation_alpha);
    case FusedActivation::Sigmoid:
      for (uint64_t i = 0; i < count; ++i) y[i] = 1.0f / (1.0f + std::exp(-y[i]));
      return;
    case FusedActivation::Tanh:
      for (uint64_t i = 0; i < count; ++i) y[i] = std::tanh(y[i]);
      return;
  }
}

// row[i] = bias[i] + row[i], eight at a time where the processor allows.
void add_bias_row(const float* bias, float* row, uint64_t n) {
  elementwise::arith_span_f32(elementwise::ArithmeticOp::Sum, bias, false, row, false, row, n);
}

// Adds a row bias of L values to every complete row of `values`; large
// outputs split by rows over the task pool (each element the same one sum).
// `act`, when given, is applied to each piece right after its bias, while
// the piece is still in cache.
void add_row_bias(std::span<const float> bias, float* values, uint64_t count,
                  const FusedGemmAttributes* act = nullptr) {
  uint64_t l = bias.size();
  if (l == 0) return;
  uint64_t rows = count / l;
  uint64_t per = std::max<uint64_t>(1, kBiasRowsPieceElements / l);
  task_runtime::parallel_for_chunks(rows, per, 1, [&](uint64_t first, uint64_t end) {
    const uint64_t r0 = first * per, r1 = std::min(rows, end * per);
    for (uint64_t r = r0; r < r1; ++r) add_bias_row(bias.data(), values + r * l, l);
    if (act != nullptr && r1 > r0) apply_activation(*act, values + r0 * l, (r1 - r0) * l);
  });
}

// The row bias and the activation as the product's epilogue: each block of
// C gets them from the thread that computed it, while it is in cache, with
// the values add_row_bias gives.
struct BiasEpilogue {
  std::span<const float> bias;
  const FusedGemmAttributes* act;

  static void finish(const void* context, float* c, uint64_t ldc, uint64_t r0, uint64_t r1,
                     uint64_t c0, uint64_t c1) {
    const auto& e = *static_cast<const BiasEpilogue*>(context);
    for (uint64_t r = r0; r < r1; ++r) {
      float* row = c + r * ldc;
      add_bias_row(e.bias.data() + c0, row + c0, c1 - c0);
      if (e.act != nullptr) apply_activation(*e.act, row + c0, c1 - c0);
    }
  }
};

// A * B written straight into the output (f32, contiguous, overlapping no
// input), the row bias and `act`, if any, applied block by block as the
// product completes them.
ep::EpResult<void> product_and_bias_into(MatMulKernelState& state, const ep::TensorView& a,
                                         const ep::TensorView& b, std::span<const float> bias,
                                         const MatMulPlan& plan, ep::TensorViewMut& out,
                                         bool generic, std::string_view name,
                                         const FusedGemmAttributes* act) {
  F32Input a32 = DOVRA_TRY(input_as_f32_cached(state, 0, a, name));
  F32Input w32 = DOVRA_TRY(input_as_f32_cached(state, 1, b, name));
  float* dst = reinterpret_cast<float*>(out.data + out.byte_offset);
  if (bias.size() != plan.n) {
    // Not a bias per output column: added by whole rows of its own length.
    DOVRA_TRY(matmul_f32_into(a32.values(), w32.values(), plan, generic, dst, plan.total,
                              matmul_prepacked_b(state, w32.values(), plan, generic)));
    add_row_bias(bias, dst, plan.total, act);
    return support::ok;
  }
  const BiasEpilogue epilogue{bias, act};
  return matmul_f32_into(a32.values(), w32.values(), plan, generic, dst, plan.total,
                         matmul_prepacked_b(state, w32.values(), plan, generic),
                         gemm::SgemmEpilogue{&BiasEpilogue::finish, &epilogue});
}

// The common fused layer (f32 operands, no transposition or scaling, a row
// bias added once) written straight into a free f32 output: the product,
// the bias and the activation then touch no buffer but the output. The
// values are those of the general path: the same product, the same sums.
ep::EpResult<bool> fused_gemm_into_output(MatMulKernelState& state,
                                          const FusedGemmAttributes& attrs,
                                          std::span<const ep::TensorView> inputs,
                                          ep::TensorViewMut& out, bool generic) {
  const GemmAttributes& g = attrs.gemm;
  if (g.trans_a || g.trans_b || g.alpha != 1.0f || g.beta != 1.0f || inputs.size() != 3)
    return false;
  const ep::TensorView &a = inputs[0], &b = inputs[1], &c = inputs[2];
  if (a.dtype != ir::DataType::Float32 || b.dtype != ir::DataType::Float32 || c.dims.size() != 1 ||
      out.dims.empty() || c.dims[0] != out.dims.back() || !can_write_output_directly(inputs, out))
    return false;
  MatMulPlan plan = DOVRA_TRY(plan_matmul(a.dims, b.dims));
  if (out.element_count() != plan.total) return false;  // the general path reports it
  DOVRA_TRY(out.check_raw_layout());
  if (plan.total == 0) return true;
  F32Input c32 = DOVRA_TRY(kernel_input_as_f32("FusedGemm", c));
  DOVRA_TRY(product_and_bias_into(state, a, b, c32.values(), plan, out, generic, "FusedGemm", &attrs));
  return true;
}

}  // namespace

ep::EpResult<void> FusedGemmKernel::execute(std::span<const ep::TensorView> inputs,
                                            std::span<ep::TensorViewMut> outputs) const {
  DOVRA_TRY(check_io_counts("FusedGemm", inputs.size(), 2, 3, outputs.size()));
  bool generic = gemm::use_generic_gemm_backend();
  const ep::TensorView &a = inputs[0], &b = inputs[1];
  const GemmAttributes& g = attrs_.gemm;
  if (DOVRA_TRY(fused_gemm_into_output(*state_, attrs_, inputs, outputs[0], generic)))
    return support::ok;
  std::vector<float> y;
  if (g.trans_a || g.trans_b) {
    // Transposition is defined on matrices only; a batched operand with a
    // transposition set is refused rather than multiplied as given.
    if (a.dims.size() != 2 || b.dims.size() != 2)
      return err(ep::EpError::kernel_failed(fmt::format(
          "FusedGemm: transA and transB need 2-D A and B, got {} and {}", a.dims.size(),
          b.dims.size())));
    y = DOVRA_TRY(gemm_product(*state_, a, b, g.trans_a, g.trans_b, "FusedGemm"));
  } else {
    y = DOVRA_TRY(matmul_f32_to_vec(a, b, *state_, generic, "FusedGemm"));
  }
  if (g.alpha != 1.0f)
    for (float& v : y) v = g.alpha * v;
  // C is optional: without it the product goes straight to the activation.
  if (inputs.size() == 3 && !(g.beta == 0.0f)) {
    const ep::TensorView& c = inputs[2];
    F32Input c32 = DOVRA_TRY(kernel_input_as_f32("FusedGemm", c));
    const ep::TensorViewMut& out = outputs[0];
    bool row_bias = c.dims.size() == 1 && !out.dims.empty() && c.dims[0] == out.dims.back() &&
                    out.element_count() == y.size();
    if (row_bias && g.beta == 1.0f) {
      // bias * 1 + y is bias + y; every element is in a whole row, so the
      // activation rides along with the bias.
      add_row_bias(c32.values(), y.data(), y.size(), &attrs_);
      return write_output_from_f32("FusedGemm", outputs[0], y);
    }
    DOVRA_TRY(add_broadcast("FusedGemm", c32.values(), c.dims, out, y, g.beta));
  }
  apply_activation(attrs_, y.data(), y.size());
  return write_output_from_f32("FusedGemm", outputs[0], y);
}

ep::EpResult<void> FusedMatMulBiasKernel::execute(std::span<const ep::TensorView> inputs,
                                                  std::span<ep::TensorViewMut> outputs) const {
  constexpr std::string_view kName = "FusedMatMulBias";
  DOVRA_TRY(check_io_counts(kName, inputs.size(), 3, 3, outputs.size()));
  const ep::TensorView &a = inputs[0], &b = inputs[1], &bias = inputs[2];
  ep::TensorViewMut& out = outputs[0];
  MatMulPlan plan = DOVRA_TRY(plan_matmul(a.dims, b.dims));
  if (auto y = DOVRA_TRY(matmul_half_gemv_path(*state_, a, b, plan, kName))) {
    F32Input b32 = DOVRA_TRY(kernel_input_as_f32(kName, bias));
    if (bias.dims.size() == 1 && b32.size() == y->size())
      add_row_bias(b32.values(), y->data(), y->size());
    else
      DOVRA_TRY(add_broadcast(kName, b32.values(), bias.dims, out, *y, 1.0f));
    return write_output_from_f32(kName, out, *y);
  }
  F32Input b32 = DOVRA_TRY(kernel_input_as_f32(kName, bias));
  bool row_bias = bias.dims.size() == 1 && !out.dims.empty() && bias.dims[0] == out.dims.back();
  if (row_bias && can_write_output_directly(inputs, out)) {
    bool generic = gemm::use_generic_gemm_backend();
    DOVRA_TRY(out.check_raw_layout());
    uint64_t len = out.element_count();
    if (len < plan.total)
      return err(ep::EpError::kernel_failed(fmt::format(
          "FusedMatMulBias direct: output buffer {} < result length {}", len, plan.total)));
    return product_and_bias_into(*state_, a, b, b32.values(), plan, out, generic, kName, nullptr);
  }
  bool generic = gemm::use_generic_gemm_backend();
  std::vector<float> y = DOVRA_TRY(matmul_f32_to_vec(a, b, *state_, generic, kName));
  if (row_bias)
    add_row_bias(b32.values(), y.data(), y.size());
  else
    DOVRA_TRY(add_broadcast(kName, b32.values(), bias.dims, out, y, 1.0f));
  return write_output_from_f32(kName, out, y);
}

ep::EpResult<FusedGemmAttributes> read_fused_gemm_attributes(const ir::Node& node) {
  FusedGemmAttributes a;
  a.gemm = DOVRA_TRY(read_gemm_attributes(node));
  std::optional<std::string> act = DOVRA_TRY(string_attribute(node, "activation"));
  std::string name = act.value_or("Relu");
  if (name == "Relu") a.activation = FusedActivation::Relu;
  else if (name == "LeakyRelu") a.activation = FusedActivation::LeakyRelu;
  else if (name == "Sigmoid") a.activation = FusedActivation::Sigmoid;
  else if (name == "Tanh") a.activation = FusedActivation::Tanh;
  else
    return err(ep::EpError::kernel_failed(fmt::format(
        "FusedGemm: activation \"{}\" is not supported (supported: Relu, LeakyRelu, Sigmoid, Tanh)",
        name)));
  std::optional<float> alpha;
  if (node.attribute("activation_alpha"))
    alpha = DOVRA_TRY(float_attribute(node, "activation_alpha", 0.0f));
  if (alpha && a.activation != FusedActivation::LeakyRelu)
    return err(ep::EpError::kernel_failed(fmt::format(
        "FusedGemm: attribute 'activation_alpha' is not used by activation {}", name)));
  if (alpha) a.activation_alpha = *alpha;
  for (const char* unused : {"activation_beta", "activation_gamma"})
    if (node.attribute(unused))
      return err(ep::EpError::kernel_failed(fmt::format(
          "FusedGemm: attribute '{}' is not used by activation {}", unused, name)));
  return a;
}

}  // namespace dovra::ep_cpu
