// Softmax, LogSoftmax and Hardmax. Opsets 1 to 12 normalise the flattened
// block from the axis on (two-dimensional coercion); opset 13 and later
// normalise along one axis.
#pragma once

#include <cstdint>
#include <span>

#include "dovra-ep-api/kernel.hpp"
#include "dovra-ep-cpu/admission.hpp"
#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/family_table.hpp"

namespace dovra::ep_cpu {

// Softmax and LogSoftmax: the axis attribute as the node holds it, and
// whether the node's opset normalises the whole block from the axis on.
// A view input is gathered into row-major f32 by the kernel itself.
class SoftmaxLikeKernel : public CpuKernel<> {
 public:
  SoftmaxLikeKernel(int64_t axis, bool legacy_2d) : axis_(axis), legacy_2d_(legacy_2d) {}
  int64_t axis() const { return axis_; }
  bool legacy_2d() const { return legacy_2d_; }

 protected:
  int64_t axis_;
  bool legacy_2d_;
};

class SoftmaxKernel final : public SoftmaxLikeKernel {
 public:
  using SoftmaxLikeKernel::SoftmaxLikeKernel;
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;
};

class LogSoftmaxKernel final : public SoftmaxLikeKernel {
 public:
  using SoftmaxLikeKernel::SoftmaxLikeKernel;
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;
};

// Ones at the first maximum of every line, in the input's own element type.
class HardmaxKernel final : public CpuKernel<> {
 public:
  explicit HardmaxKernel(int64_t axis) : axis_(axis) {}
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;
  int64_t axis() const { return axis_; }

 private:
  int64_t axis_;
};


}  // namespace dovra::ep_cpu
