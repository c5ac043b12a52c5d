// Row normalisations: LayerNormalization (both domains), RMSNormalization,
// SimplifiedLayerNormalization, the residual-add forms
// SkipLayerNormalization and SkipSimplifiedLayerNormalization, and FastGelu,
// which shares their element-type rules. All compute in f32.
#pragma once

#include <cstdint>
#include <span>

#include "dovra-ep-api/kernel.hpp"
#include "dovra-ep-cpu/admission.hpp"
#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/family_table.hpp"

namespace dovra::ep_cpu {

// The row normalisations over the dims from `axis` on, with their epsilon
// (attribute values as the node holds them).
// Inputs are gathered into row-major f32 when they arrive as views.
class AxisEpsilonKernel : public CpuKernel<> {
 public:
  AxisEpsilonKernel(int64_t axis, float epsilon) : axis_(axis), epsilon_(epsilon) {}
  int64_t axis() const { return axis_; }
  float epsilon() const { return epsilon_; }

 protected:
  int64_t axis_;
  float epsilon_;
};

class LayerNormKernel final : public AxisEpsilonKernel {
 public:
  using AxisEpsilonKernel::AxisEpsilonKernel;
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;
};

class RmsNormKernel final : public AxisEpsilonKernel {
 public:
  using AxisEpsilonKernel::AxisEpsilonKernel;
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;
};

// RMS normalisation whose optional second output is the inverse RMS per row.
class SimplifiedLayerNormKernel final : public AxisEpsilonKernel {
 public:
  using AxisEpsilonKernel::AxisEpsilonKernel;
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;
};

// The residual-add normalisations over the last axis, with their epsilon.
class EpsilonKernel : public CpuKernel<> {
 public:
  explicit EpsilonKernel(float epsilon) : epsilon_(epsilon) {}
  float epsilon() const { return epsilon_; }

 protected:
  float epsilon_;
};

// Layer normalisation of X + skip (+ bias); optional outputs: mean, inverse
// standard deviation, the sum itself.
class SkipLayerNormalizationKernel final : public EpsilonKernel {
 public:
  using EpsilonKernel::EpsilonKernel;
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;
};

// RMS normalisation of X + skip (+ bias), skip broadcast to X; optional
// outputs: a zero mean slot, the inverse RMS, the sum.
class SkipSimplifiedLayerNormKernel final : public EpsilonKernel {
 public:
  using EpsilonKernel::EpsilonKernel;
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;
};

// GELU by its tanh approximation, of X or of X + bias along the last axis.
class FastGeluKernel final : public CpuKernel<> {
 public:
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;
};


}  // namespace dovra::ep_cpu
