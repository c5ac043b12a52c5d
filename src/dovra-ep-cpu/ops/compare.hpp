// Equal, Greater, GreaterOrEqual, Less and LessOrEqual: Bool results of
// element comparisons under ONNX multidirectional broadcasting into output
// 0's dims.
#pragma once

#include <span>

#include "dovra-ep-api/kernel.hpp"
#include "dovra-ep-cpu/admission.hpp"
#include "dovra-ep-cpu/kernels/compare/compare.hpp"
#include "dovra-ep-cpu/family_table.hpp"

namespace dovra::ep_cpu {

class EqualKernel final : public ep::Kernel {
 public:
  DOVRA_KERNEL_AS_ANY()
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;
  bool accepts_strided_input(uint64_t) const override { return true; }
};

class ComparisonKernel final : public ep::Kernel {
 public:
  explicit ComparisonKernel(ComparisonKind kind) : kind_(kind) {}
  DOVRA_KERNEL_AS_ANY()
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;
  bool accepts_strided_input(uint64_t) const override { return true; }
  ComparisonKind kind() const { return kind_; }

 private:
  ComparisonKind kind_;
};


}  // namespace dovra::ep_cpu
