// Conv and ConvTranspose.
//
// Conv serves 1-D and 2-D convolutions in f32, f16 and bf16 (the half types
// widened to f32 and narrowed once): the factory resolves the whole output
// geometry from the shapes known at creation, and execute refuses any other
// shapes. ConvTranspose serves 1 to 3 spatial axes in f32, f16, bf16 and
// f64; its geometry follows X at every execution. Both read every input
// through its strides.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dovra-ep-api/kernel.hpp"
#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/function_factory.hpp"
#include "dovra-ep-cpu/ops/matmul.hpp"
#include "dovra-ep-cpu/ops/window_attributes.hpp"

namespace dovra::ep_cpu {

class ConvKernel final : public CpuKernel<> {
 public:
  struct Geometry {
    std::vector<uint64_t> x_shape, w_shape, y_shape;
    std::vector<uint64_t> strides, dilations;
    std::vector<uint64_t> pads;  // begins then ends, resolved for auto_pad
    uint64_t group = 1;
    bool fused_relu = false;
  };
  explicit ConvKernel(Geometry g)
      : g_(std::move(g)), state_(std::make_unique<MatMulKernelState>()) {}
  // A constant W (an initializer) is converted to f32 and packed for the
  // matrix product once, on the first execution, in the matmul family's
  // prepared-weight slots; a W fed at run time is packed per call.
  void set_constant_inputs(std::span<const bool> flags) override {
    state_->set_constant_inputs(flags);
  }
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;
  const Geometry& geometry() const { return g_; }

 private:
  Geometry g_;
  std::unique_ptr<MatMulKernelState> state_;
};

class ConvTransposeKernel final : public CpuKernel<> {
 public:
  struct Attributes {
    std::vector<int64_t> dilations, kernel_shape, output_padding, pads, strides;
    std::optional<std::vector<int64_t>> output_shape;
    uint64_t group = 1;
    AutoPad auto_pad = AutoPad::NotSet;
    std::string node_name;  // named when W no longer fits kernel_shape
  };
  // Output spatial sizes and the resolved pads (begins then ends).
  struct Resolved {
    std::vector<uint64_t> out;
    std::vector<int64_t> pads;
  };
  explicit ConvTransposeKernel(Attributes a) : a_(std::move(a)) {}
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;
  ep::EpResult<Resolved> geometry(std::span<const uint64_t> x_spatial) const;

 private:
  Attributes a_;
};

CreateResult create_conv_kernel(const ir::Node& node, InputShapes input_shapes);
CreateResult create_conv_transpose_kernel(const ir::Node& node, InputShapes input_shapes);

}  // namespace dovra::ep_cpu
