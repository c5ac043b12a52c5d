// The pointwise activation kernels (Elu, LeakyRelu, HardSigmoid, Selu,
// ThresholdedRelu, Swish, Silu, Celu, Mish and Relu), the GELU family and the
// unary math kernels, with the registration and admission rows of all of them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "dovra-ep-api/kernel.hpp"
#include "dovra-ep-cpu/admission.hpp"
#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/family_table.hpp"

namespace dovra::ep_cpu {

enum class ActivationKind : uint32_t {
  Elu = 0, LeakyRelu, HardSigmoid, Selu, ThresholdedRelu, Swish, Silu, Celu, Mish,
};

// The operator name messages use ("Silu" also for Swish with alpha 1).
std::string_view activation_kind_name(ActivationKind kind);

// One kind with its parameters; kinds ignore the ones they do not use.
class ActivationKernel final : public CpuKernel<> {
 public:
  ActivationKernel(ActivationKind kind, float alpha, float second)
      : kind_(kind), alpha_(alpha), second_(second) {}
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;
  ActivationKind kind() const { return kind_; }
  float alpha() const { return alpha_; }
  float second() const { return second_; }  // HardSigmoid's beta, Selu's gamma

 private:
  ActivationKind kind_;
  float alpha_;
  float second_;
};

class ReluKernel final : public CpuKernel<> {
 public:
  // `work_hint`: the first input's element count known at creation.
  explicit ReluKernel(std::optional<uint64_t> work_hint) : work_hint_(work_hint) {}
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;
  std::optional<uint64_t> work_estimate() const override { return work_hint_; }

 private:
  std::optional<uint64_t> work_hint_;
};

// x / (1 + e^-x) over the shorter length, on the calling thread.
void silu_f32_slice(std::span<const float> src, std::span<float> dst);

// The kind's formula in single precision (the general path) and in double
// precision (Float64 tensors).
float activation_formula_f32(ActivationKind kind, float x, float alpha, float second);
double activation_formula_f64(ActivationKind kind, double x, double alpha, double second);


}  // namespace dovra::ep_cpu
