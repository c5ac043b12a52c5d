// And, Or, Xor (broadcasting) and Not on Bool tensors.
#pragma once

#include <span>

#include "dovra-ep-api/kernel.hpp"
#include "dovra-ep-cpu/admission.hpp"
#include "dovra-ep-cpu/kernels/logical/logical.hpp"
#include "dovra-ep-cpu/family_table.hpp"

namespace dovra::ep_cpu {

class LogicalKernel final : public ep::Kernel {
 public:
  explicit LogicalKernel(LogicalKind kind) : kind_(kind) {}
  DOVRA_KERNEL_AS_ANY()
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;
  bool accepts_strided_input(uint64_t) const override { return true; }
  LogicalKind kind() const { return kind_; }

 private:
  LogicalKind kind_;
};

class NotKernel final : public ep::Kernel {
 public:
  DOVRA_KERNEL_AS_ANY()
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;
  bool accepts_strided_input(uint64_t) const override { return true; }
};


}  // namespace dovra::ep_cpu
