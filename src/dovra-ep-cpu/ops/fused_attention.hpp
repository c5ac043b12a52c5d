// FusedAttention (com.microsoft): the node the optimizer's attention fusion
// produces, softmax(scale · Q·Kᵀ + mask)·V with the softmax always applied.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "dovra-ep-api/kernel.hpp"
#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/function_factory.hpp"
#include "dovra-ir/records.hpp"

namespace dovra::ep_cpu {

// A product's f32 values, row-major over its dims (broadcast batch dims,
// then rows of the left operand, columns of the right one).
struct FusedProduct {
  std::vector<float> values;
  std::vector<uint64_t> dims;
};

// a·b through the MatMul services: contiguous same-kind 16-bit operands are
// multiplied directly, anything else read as f32 (strided views gathered).
ep::EpResult<FusedProduct> fused_attention_matmul(const ep::TensorView& a, const ep::TensorView& b,
                                                  bool generic);

class FusedAttentionKernel final : public CpuKernel<> {
 public:
  // `scale` is required and must be a Float.
  static ep::EpResult<FusedAttentionKernel> create(const ir::Node& node);

  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;

  float scale = 1.0f;
  bool k_transposed = false;
};

CreateResult create_fused_attention(const ir::Node& node, InputShapes shapes);

}  // namespace dovra::ep_cpu
