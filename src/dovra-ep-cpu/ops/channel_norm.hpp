// BatchNormalization (inference), InstanceNormalization, GroupNormalization,
// PRelu and LpNormalization.
//
// X and every parameter share one element type: Float32, Float16 and
// BFloat16 compute in f32 (the half types widened on reading and narrowed
// once on writing), Float64 computes in f64 throughout. Every operand is
// read through its strides, so views need no copy first.
#pragma once

#include <cstdint>
#include <span>

#include "dovra-ep-api/kernel.hpp"
#include "dovra-ep-cpu/admission.hpp"
#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/family_table.hpp"

namespace dovra::ep_cpu {

// The f32 nearest to 1e-5, the default epsilon of the three normalisations.
inline constexpr float kDefaultNormEpsilon = 9.999999747378752e-06f;

class BatchNormalizationKernel final : public CpuKernel<> {
 public:
  explicit BatchNormalizationKernel(float epsilon) : epsilon_(epsilon) {}
  // Refuses a non-zero Int "training_mode": only inference is served.
  static ep::EpResult<std::unique_ptr<ep::Kernel>> create(const ir::Node& node);
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;
  float epsilon() const { return epsilon_; }

 private:
  float epsilon_;
};

class InstanceNormalizationKernel final : public CpuKernel<> {
 public:
  explicit InstanceNormalizationKernel(float epsilon) : epsilon_(epsilon) {}
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;
  float epsilon() const { return epsilon_; }

 private:
  float epsilon_;
};

// Nodes of opsets 18 to 20 scale per group, nodes of opset 21 and later per
// channel: the registry picks the factory by the node's opset.
class GroupNormalizationKernel final : public CpuKernel<> {
 public:
  GroupNormalizationKernel(int64_t num_groups, float epsilon, bool per_channel)
      : num_groups_(num_groups), epsilon_(epsilon), per_channel_(per_channel) {}
  static ep::EpResult<std::unique_ptr<ep::Kernel>> create(const ir::Node& node,
                                                          uint64_t since_version);
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;
  int64_t num_groups() const { return num_groups_; }
  bool per_channel() const { return per_channel_; }

 private:
  int64_t num_groups_;
  float epsilon_;
  bool per_channel_;
};

// y = x where x >= 0, else slope * x, the slope broadcast to X's shape from
// the right.
class PReluKernel final : public CpuKernel<> {
 public:
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;
};

class LpNormalizationKernel final : public CpuKernel<> {
 public:
  LpNormalizationKernel(int64_t axis, uint8_t p) : axis_(axis), p_(p) {}
  // "p" as an Int must be 1 or 2 (default 2); "axis" defaults to -1.
  static ep::EpResult<std::unique_ptr<ep::Kernel>> create(const ir::Node& node);
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;
  int64_t axis() const { return axis_; }
  uint8_t p() const { return p_; }

 private:
  int64_t axis_;
  uint8_t p_;
};

// Registration and admission rows of the family.

}  // namespace dovra::ep_cpu
