// LinearAttention: recurrent-state attention. Every (batch, kv head) keeps a
// d_k × d_v state that each token updates by one of four rules and that the
// token's query then reads; the state comes in as past_state and leaves as
// present_state, so a sequence can be processed in pieces. One kernel serves
// com.microsoft and the default domain.
#pragma once

#include <cstdint>
#include <span>

#include "dovra-ep-api/kernel.hpp"
#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/function_factory.hpp"
#include "dovra-ir/records.hpp"

namespace dovra::ep_cpu {

// Low bit: the rule applies decay; 2 and above: it applies beta.
enum class LinearAttentionUpdateRule : uint8_t { Linear = 0, Gated = 1, Delta = 2, GatedDelta = 3 };

class LinearAttentionKernel final : public CpuKernel<StridedInputs::None> {
 public:
  static ep::EpResult<LinearAttentionKernel> create(const ir::Node& node);

  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;

  bool has_scale = false;
  float scale = 0.0f;
  uint64_t q_num_heads = 0;
  uint64_t kv_num_heads = 0;
  LinearAttentionUpdateRule update_rule = LinearAttentionUpdateRule::GatedDelta;
};

CreateResult create_linear_attention(const ir::Node& node, InputShapes shapes);

}  // namespace dovra::ep_cpu
