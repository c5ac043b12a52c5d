// Add, Sub, Mul, Div, Pow, Min, Max, Sum, Mean and Mod: elementwise
// arithmetic under ONNX multidirectional broadcasting into output 0's dims.
// Add, Sub, Mul and Div on floating-point tensors try the vectorised fast
// paths first; everything else takes the general bodies.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "dovra-ep-api/kernel.hpp"
#include "dovra-ep-cpu/admission.hpp"
#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/kernels/elementwise/arith_op.hpp"
#include "dovra-ep-cpu/family_table.hpp"

namespace dovra::ep_cpu {

class AddKernel final : public CpuKernel<> {
 public:
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;
};

// Sub, Mul, Div, Pow, Min, Max, Sum and Mean, told apart by `kind`.
class ArithmeticKernel final : public CpuKernel<> {
 public:
  // `work_hint`: the largest input element count known at creation.
  ArithmeticKernel(elementwise::ArithmeticOp kind, std::optional<uint64_t> work_hint)
      : kind_(kind), work_hint_(work_hint) {}
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;
  std::optional<uint64_t> work_estimate() const override { return work_hint_; }
  elementwise::ArithmeticOp kind() const { return kind_; }

 private:
  elementwise::ArithmeticOp kind_;
  std::optional<uint64_t> work_hint_;
};

class ModKernel final : public CpuKernel<> {
 public:
  explicit ModKernel(bool fmod) : fmod_(fmod) {}
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;
  bool fmod() const { return fmod_; }

 private:
  bool fmod_;
};

// The `fmod` attribute of a Mod node: absent is false; a non-integer or a
// value other than 0 and 1 is refused.
ep::EpResult<bool> read_mod_fmod(const ir::Node& node);


}  // namespace dovra::ep_cpu
