// Equal, Greater, GreaterOrEqual, Less and LessOrEqual: Bool results of
// element comparisons under ONNX multidirectional broadcasting into output
// 0's dims.
#pragma once

#include <span>

#include "dovra-ep-api/kernel.hpp"
#include "dovra-ep-cpu/admission.hpp"
#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/kernels/compare/compare.hpp"
#include "dovra-ep-cpu/family_table.hpp"

namespace dovra::ep_cpu {

class EqualKernel final : public CpuKernel<> {
 public:
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;
};

class ComparisonKernel final : public CpuKernel<> {
 public:
  explicit ComparisonKernel(ComparisonKind kind) : kind_(kind) {}
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;
  ComparisonKind kind() const { return kind_; }

 private:
  ComparisonKind kind_;
};


}  // namespace dovra::ep_cpu
