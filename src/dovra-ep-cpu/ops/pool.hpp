// AveragePool, MaxPool and LpPool (one windowed kernel type over any number
// of spatial axes) and the three global pools (one kernel type).
//
// X may be Float32, Float16, BFloat16 or Float64; it is reduced in f32 and
// Y is written in whichever of those types the output has. The windowed
// factory validates the attributes against the rank X has at creation, and
// execute refuses an X of any other rank.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "dovra-ep-api/kernel.hpp"
#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/function_factory.hpp"
#include "dovra-ep-cpu/kernels/pool/pool.hpp"
#include "dovra-ep-cpu/ops/window_attributes.hpp"

namespace dovra::ep_cpu {

struct PoolAttributes {
  std::vector<int64_t> kernel_shape, strides, dilations, pads;
  AutoPad auto_pad = AutoPad::NotSet;
  bool ceil_mode = false;
};

class PoolKernel final : public CpuKernel<> {
 public:
  PoolKernel(PoolAttributes a, pool::PoolKind kind, bool flag, int32_t p)
      : a_(std::move(a)), kind_(kind), flag_(flag), p_(p) {}
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;
  // Output extents and begin pads for spatial input extents `in`.
  pool::PoolGeometry geometry(std::span<const uint64_t> in) const;

 private:
  PoolAttributes a_;
  pool::PoolKind kind_;
  bool flag_;  // count_include_pad (Average), storage_order (Max)
  int32_t p_;
};

class GlobalPoolKernel final : public CpuKernel<> {
 public:
  GlobalPoolKernel(pool::PoolKind kind, int32_t p) : kind_(kind), p_(p) {}
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;

 private:
  pool::PoolKind kind_;
  int32_t p_;
};

CreateResult create_average_pool_kernel(const ir::Node& node, InputShapes input_shapes);
CreateResult create_max_pool_kernel(const ir::Node& node, InputShapes input_shapes);
CreateResult create_lp_pool_kernel(const ir::Node& node, InputShapes input_shapes);
CreateResult create_global_average_pool_kernel(const ir::Node& node, InputShapes input_shapes);
CreateResult create_global_max_pool_kernel(const ir::Node& node, InputShapes input_shapes);
CreateResult create_global_lp_pool_kernel(const ir::Node& node, InputShapes input_shapes);

}  // namespace dovra::ep_cpu
