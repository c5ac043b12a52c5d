// Gemm: Y = alpha * op(A) * op(B) + beta * C, op transposing its operand
// when transA / transB ask, C broadcast to [M, N]; and the fused products of
// the com.microsoft domain, FusedGemm and FusedMatMulBias.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "dovra-ep-api/kernel.hpp"
#include "dovra-ep-cpu/admission.hpp"
#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/factory_attributes.hpp"
#include "dovra-ep-cpu/family_table.hpp"
#include "dovra-ep-cpu/ops/matmul.hpp"

namespace dovra::ep_cpu {

// Element strides of `dims` read as `out_dims` under the right-aligned
// broadcast rule (0 along repeated axes); EpError::Ir when it does not fit.
ep::EpResult<std::vector<uint64_t>> broadcast_input_strides(std::span<const uint64_t> dims,
                                                            std::span<const uint64_t> out_dims);

struct GemmDims {
  uint64_t m, k, n;
};

// The product's m, k, n for 2-D A and B under the transpositions; refuses
// other ranks and disagreeing inner dims. `name` prefixes the errors.
ep::EpResult<GemmDims> gemm_dims(const ep::TensorView& a, const ep::TensorView& b, bool trans_a,
                                 bool trans_b, std::string_view name);

// y[M * N] = op(A) * op(B) for 2-D A and B, by the first path that applies:
// half GEMV (no transA), half GEMM with strided reads, or f32 with the
// transposed copies. `name` prefixes the errors.
ep::EpResult<std::vector<float>> gemm_product(MatMulKernelState& state, const ep::TensorView& a,
                                              const ep::TensorView& b, bool trans_a,
                                              bool trans_b, std::string_view name);

// Gemm over Float64 A and B, computed in double; C (optional) must be
// Float64 too.
ep::EpResult<void> gemm_f64(std::span<const ep::TensorView> inputs, const GemmAttributes& attrs,
                            const ep::TensorViewMut& out);

class GemmKernel final : public CpuKernel<> {
 public:
  explicit GemmKernel(GemmAttributes attrs)
      : state_(std::make_unique<MatMulKernelState>()), attrs_(attrs) {}
  void set_constant_inputs(std::span<const bool> flags) override {
    state_->set_constant_inputs(flags);
  }  // the generic driver follows strides
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;
  const GemmAttributes& attributes() const { return attrs_; }
  MatMulKernelState& state() const { return *state_; }

 private:
  std::unique_ptr<MatMulKernelState> state_;
  GemmAttributes attrs_;
};

// The activations FusedGemm runs after its bias.
enum class FusedActivation : uint8_t { Relu, LeakyRelu, Sigmoid, Tanh };

struct FusedGemmAttributes {
  GemmAttributes gemm;
  FusedActivation activation = FusedActivation::Relu;
  float activation_alpha = 0.01f;  // LeakyRelu's slope
  friend bool operator==(const FusedGemmAttributes&, const FusedGemmAttributes&) = default;
};

// Reads alpha, beta, transA, transB, activation (absent: Relu) and the
// activation's parameters; an activation this kernel does not run, or a
// parameter the chosen activation does not use, is refused.
ep::EpResult<FusedGemmAttributes> read_fused_gemm_attributes(const ir::Node& node);

class FusedGemmKernel final : public CpuKernel<> {
 public:
  explicit FusedGemmKernel(FusedGemmAttributes attrs)
      : state_(std::make_unique<MatMulKernelState>()), attrs_(attrs) {}
  void set_constant_inputs(std::span<const bool> flags) override {
    state_->set_constant_inputs(flags);
  }  // the generic driver follows strides
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;
  MatMulKernelState& state() const { return *state_; }

 private:
  std::unique_ptr<MatMulKernelState> state_;
  FusedGemmAttributes attrs_;
};

class FusedMatMulBiasKernel final : public CpuKernel<> {
 public:
  FusedMatMulBiasKernel() : state_(std::make_unique<MatMulKernelState>()) {}
  void set_constant_inputs(std::span<const bool> flags) override {
    state_->set_constant_inputs(flags);
  }  // the generic driver follows strides
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;
  MatMulKernelState& state() const { return *state_; }

 private:
  std::unique_ptr<MatMulKernelState> state_;
};

// The registration rows and admission rows of the matmul family.

}  // namespace dovra::ep_cpu
