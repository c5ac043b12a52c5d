// BitwiseAnd, BitwiseOr, BitwiseXor (broadcasting), BitwiseNot and BitShift
// on integer tensors.
#pragma once

#include <span>

#include "dovra-ep-api/kernel.hpp"
#include "dovra-ep-cpu/admission.hpp"
#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/kernels/bitwise/bitwise.hpp"
#include "dovra-ep-cpu/family_table.hpp"

namespace dovra::ep_cpu {

class BitwiseKernel final : public CpuKernel<> {
 public:
  explicit BitwiseKernel(BitwiseKind kind) : kind_(kind) {}
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;

 private:
  BitwiseKind kind_;
};

class BitwiseNotKernel final : public CpuKernel<> {
 public:
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;
};

class BitShiftKernel final : public CpuKernel<> {
 public:
  explicit BitShiftKernel(ShiftDirection direction) : direction_(direction) {}
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;
  ShiftDirection direction() const { return direction_; }

 private:
  ShiftDirection direction_;
};

// Reads `direction` ("LEFT" or "RIGHT", exactly); refuses anything else.
ep::EpResult<std::unique_ptr<ep::Kernel>> create_bitshift_kernel(const ir::Node& node,
                                                                 std::span<const std::vector<uint64_t>>);


}  // namespace dovra::ep_cpu
