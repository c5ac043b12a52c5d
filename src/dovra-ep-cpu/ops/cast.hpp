// Cast (target type from the "to" attribute) and CastLike (target type from
// input 1's element type), between the thirteen numeric and Bool types.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "dovra-ep-api/kernel.hpp"
#include "dovra-ep-cpu/admission.hpp"
#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/family_table.hpp"

namespace dovra::ep_cpu {

// The "to" byte of a Cast whose attribute is missing, of another kind or
// outside the element-type codes; refused when the kernel runs.
inline constexpr uint8_t kCastNoTarget = 255;

class CastKernel final : public CpuKernel<> {
 public:
  explicit CastKernel(uint8_t to) : to_(to) {}
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;
  uint8_t to() const { return to_; }

 private:
  uint8_t to_;
};

class CastLikeKernel final : public CpuKernel<> {
 public:
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;
};

// Converts every element of `input` into `output`, whose element type must
// be `target`; `name` is the operator in the messages.
ep::EpResult<void> cast_tensor(std::string_view name, const ep::TensorView& input,
                               const ep::TensorViewMut& output, ir::DataType target);


}  // namespace dovra::ep_cpu
