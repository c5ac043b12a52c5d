// RotaryEmbedding: rotates the leading rotary features of every attention
// head by per-token angles read from caller-supplied cos/sin caches. One
// kernel serves the default domain (X, cos_cache, sin_cache[, position_ids])
// and com.microsoft (X, position_ids, cos_cache, sin_cache).
#pragma once

#include <cstdint>
#include <span>

#include "dovra-ep-api/kernel.hpp"
#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ir/records.hpp"

namespace dovra::ep_cpu {

class RotaryEmbeddingKernel final : public CpuKernel<> {
 public:
  // Reads the integer attributes only; never fails.
  static RotaryEmbeddingKernel create(const ir::Node& node, bool com_microsoft);

  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;

  uint64_t num_heads = 0;             // 0: absent, not an Int or not positive
  uint64_t rotary_embedding_dim = 0;  // 0: the whole head
  bool interleaved = false;
  bool com_microsoft = false;
};

}  // namespace dovra::ep_cpu
