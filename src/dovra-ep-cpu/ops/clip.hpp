// Clip: limits every element of input 0 to [min, max]. One kernel serves
// every opset: the bounds come from the optional inputs 1 and 2 when present,
// else from the float attributes "min" and "max".
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "dovra-ep-api/kernel.hpp"
#include "dovra-ep-cpu/admission.hpp"
#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/family_table.hpp"

namespace dovra::ep_cpu {

class ClipKernel final : public CpuKernel<> {
 public:
  ClipKernel(std::optional<float> min, std::optional<float> max) : min_(min), max_(max) {}
  // "min" and "max" only as Float attributes; other kinds count as absent.
  static std::unique_ptr<ep::Kernel> create(const ir::Node& node);
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;
  std::optional<float> min() const { return min_; }
  std::optional<float> max() const { return max_; }

 private:
  std::optional<float> min_;
  std::optional<float> max_;
};

// A bound tensor's one value as f32 for the float paths: Float32, Float16,
// Float64 and BFloat16 by their own readers, any other type read as Int64 or
// else Int32.
ep::EpResult<float> read_clip_bound(const ep::TensorView& bound);


}  // namespace dovra::ep_cpu
