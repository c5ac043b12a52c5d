// The one-input math kernels: UnaryMathKernel for the 23 operators Abs ...
// Tan, and SqrtErfTanhKernel for Sqrt, Erf and Tanh. Both compute Float32,
// Float16 and BFloat16 tensors in single precision and Float64 tensors in
// double precision; Neg also negates Int32 and Int64 (wrapping).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "dovra-ep-api/kernel.hpp"
#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/kernels/unary/unary_math.hpp"

namespace dovra::ep_cpu {

class UnaryMathKernel final : public CpuKernel<> {
 public:
  explicit UnaryMathKernel(UnaryMathKind op) : op_(op) {}
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;
  UnaryMathKind op() const { return op_; }

 private:
  UnaryMathKind op_;
};

class SqrtErfTanhKernel final : public CpuKernel<> {
 public:
  // `work_hint`: the largest input element count known at creation.
  SqrtErfTanhKernel(SqrtErfTanh op, std::optional<uint64_t> work_hint)
      : op_(op), work_hint_(work_hint) {}
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;
  // An output may take over input 0's buffer: the overlap test routes such a
  // run through a scratch vector.
  bool may_reuse_input(uint64_t input) const override { return input == 0; }
  std::optional<uint64_t> work_estimate() const override { return work_hint_; }
  SqrtErfTanh op() const { return op_; }

 private:
  SqrtErfTanh op_;
  std::optional<uint64_t> work_hint_;
};

}  // namespace dovra::ep_cpu
