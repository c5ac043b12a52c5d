// QuantizeLinear, DequantizeLinear, DynamicQuantizeLinear and QLinearMatMul:
// the 8-bit quantisation operators.
//
// Q/DQ scales are per tensor, per axis, or blocked along one axis; the
// integer element types are Uint8, Int8 and Int32 and the floating ones
// Float32, Float16 and BFloat16. Attributes this provider does not honour
// (`output_dtype`, `saturate`, `precision`) refuse the node when they hold a
// non-default value, naming it, instead of computing something else.
// QLinearMatMul multiplies exactly in 32-bit integers (kernels/qgemm) and
// requantises with one f32 multiplier per element.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dovra-ep-api/kernel.hpp"
#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/function_factory.hpp"
#include "dovra-ep-cpu/kernels/quantization/quantize.hpp"

namespace dovra::ep_cpu {

struct QuantAttributes {
  bool blocked = false;
  int64_t block_size = 0;
  int64_t axis = 1;
};

class QuantizeLinearKernel final : public CpuKernel<> {
 public:
  explicit QuantizeLinearKernel(QuantAttributes attrs) : attrs_(attrs) {}
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;
  const QuantAttributes& attributes() const { return attrs_; }

 private:
  QuantAttributes attrs_;
};

class DequantizeLinearKernel final : public CpuKernel<> {
 public:
  explicit DequantizeLinearKernel(QuantAttributes attrs) : attrs_(attrs) {}
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;
  const QuantAttributes& attributes() const { return attrs_; }

 private:
  QuantAttributes attrs_;
};

class DynamicQuantizeLinearKernel final : public CpuKernel<> {
 public:
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;
};

class QLinearMatMulKernel final : public CpuKernel<> {
 public:
  void set_constant_inputs(std::span<const bool> flags) override;
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;
  bool input_is_constant(size_t input) const { return input < 8 && constant_[input]; }

 private:
  bool constant_[8] = {false, false, false, false, false, false, false, false};
};

CreateResult create_quantize_linear_kernel(const ir::Node& node, InputShapes input_shapes);
CreateResult create_dequantize_linear_kernel(const ir::Node& node, InputShapes input_shapes);
CreateResult create_dynamic_quantize_linear_kernel(const ir::Node& node, InputShapes input_shapes);
CreateResult create_qlinear_matmul_kernel(const ir::Node& node, InputShapes input_shapes);

// The scale layout of one Q/DQ call, or its refusal. `zero_point_dims`
// is null without a zero point.
struct QuantLayoutQuery {
  std::string_view op;
  std::span<const uint64_t> data_dims;
  uint64_t scale_rank = 0;
  std::span<const float> scales;
  const std::vector<uint64_t>* zero_point_dims = nullptr;
  uint64_t zero_point_count = 0;
  QuantAttributes attrs;
};
ep::EpResult<quantization::QuantAxisLayout> resolve_quant_layout(const QuantLayoutQuery& q);

// QLinearMatMul's static scale/zero-point rule of one operand ("a" or "b").
std::optional<std::string> qlinear_matmul_admit_operand(std::string_view label,
                                                        std::span<const ir::Dim> scale,
                                                        std::span<const ir::Dim> zero_point,
                                                        std::span<const ir::Dim> operand,
                                                        bool is_b);

}  // namespace dovra::ep_cpu
