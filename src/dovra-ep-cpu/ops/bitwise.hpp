// BitwiseAnd, BitwiseOr, BitwiseXor (broadcasting), BitwiseNot and BitShift
// on integer tensors.
#pragma once

#include <span>

#include "dovra-ep-api/kernel.hpp"
#include "dovra-ep-cpu/admission.hpp"
#include "dovra-ep-cpu/kernels/bitwise/bitwise.hpp"
#include "dovra-ep-cpu/family_table.hpp"

namespace dovra::ep_cpu {

class BitwiseKernel final : public ep::Kernel {
 public:
  explicit BitwiseKernel(BitwiseKind kind) : kind_(kind) {}
  DOVRA_KERNEL_AS_ANY()
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;
  bool accepts_strided_input(uint64_t) const override { return true; }

 private:
  BitwiseKind kind_;
};

class BitwiseNotKernel final : public ep::Kernel {
 public:
  DOVRA_KERNEL_AS_ANY()
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;
  bool accepts_strided_input(uint64_t) const override { return true; }
};

class BitShiftKernel final : public ep::Kernel {
 public:
  explicit BitShiftKernel(ShiftDirection direction) : direction_(direction) {}
  DOVRA_KERNEL_AS_ANY()
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;
  bool accepts_strided_input(uint64_t) const override { return true; }
  ShiftDirection direction() const { return direction_; }

 private:
  ShiftDirection direction_;
};

// Reads `direction` ("LEFT" or "RIGHT", exactly); refuses anything else.
ep::EpResult<std::unique_ptr<ep::Kernel>> create_bitshift_kernel(const ir::Node& node,
                                                                 std::span<const std::vector<uint64_t>>);


}  // namespace dovra::ep_cpu
