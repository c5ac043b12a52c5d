// The GELU kernels: Gelu (opset 20, erf or tanh form), the com.microsoft
// Gelu (erf form), QuickGelu (x * sigmoid(alpha x)) and BiasGelu (GELU of x
// plus a bias along the last axis). The bodies they run are public in
// kernels/activation/activation_dispatch.hpp for the other GELU kernels.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "dovra-ep-api/kernel.hpp"
#include "dovra-ep-cpu/cpu_kernel.hpp"

namespace dovra::ep_cpu {

// Both GELU types keep the first input's element count known at creation as
// their work hint.
class GeluKernel final : public CpuKernel<> {
 public:
  GeluKernel(bool tanh, std::optional<uint64_t> work_hint) : tanh_(tanh), work_hint_(work_hint) {}
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;
  std::optional<uint64_t> work_estimate() const override { return work_hint_; }
  bool tanh_form() const { return tanh_; }

 private:
  bool tanh_;
  std::optional<uint64_t> work_hint_;
};

class ContribGeluKernel final : public CpuKernel<> {
 public:
  explicit ContribGeluKernel(std::optional<uint64_t> work_hint) : work_hint_(work_hint) {}
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;
  std::optional<uint64_t> work_estimate() const override { return work_hint_; }

 private:
  std::optional<uint64_t> work_hint_;
};

class QuickGeluKernel final : public CpuKernel<> {
 public:
  explicit QuickGeluKernel(float alpha) : alpha_(alpha) {}
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;
  float alpha() const { return alpha_; }

 private:
  float alpha_;
};

class BiasGeluKernel final : public CpuKernel<> {
 public:
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;
};

// Input 0 (and input 1 when its data is present) and every output must be
// Float16, BFloat16 or Float32, all of one type.
ep::EpResult<void> check_float_operand_dtypes(std::string_view name,
                                              std::span<const ep::TensorView> inputs,
                                              std::span<const ep::TensorViewMut> outputs);

}  // namespace dovra::ep_cpu
