// And, Or, Xor (broadcasting) and Not on Bool tensors.
#pragma once

#include <span>

#include "dovra-ep-api/kernel.hpp"
#include "dovra-ep-cpu/admission.hpp"
#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/kernels/logical/logical.hpp"
#include "dovra-ep-cpu/family_table.hpp"

namespace dovra::ep_cpu {

class LogicalKernel final : public CpuKernel<> {
 public:
  explicit LogicalKernel(LogicalKind kind) : kind_(kind) {}
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;
  LogicalKind kind() const { return kind_; }

 private:
  LogicalKind kind_;
};

class NotKernel final : public CpuKernel<> {
 public:
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;
};


}  // namespace dovra::ep_cpu
