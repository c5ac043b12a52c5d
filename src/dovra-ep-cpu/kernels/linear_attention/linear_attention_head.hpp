// The per-(batch, kv head) recurrence of LinearAttention: T token steps on
// one d_k × d_v state block. Every product is rounded to f32 before it is
// added (no fused multiply-add) and every sum runs over i in increasing
// order, so results do not depend on the vector width.
#pragma once

#include <cstdint>
#include <span>

namespace dovra::ep_cpu {

struct LinearAttentionPlan {
  uint64_t t = 0, d_k = 0, d_v = 0;
  uint64_t q_num_heads = 0, kv_num_heads = 0, n_k_heads = 0;
  uint64_t q_group = 0;  // query heads per kv head; 0 for inverse grouping
  uint64_t out_hidden = 0;
  float scale = 1.0f;
  bool uses_decay = false, decay_per_key = false;
  bool uses_beta = false, beta_per_head = false;
};

// The token-major operands of one batch entry b: q [T, Hq·d_k],
// k [T, Hk·d_k], v [T, Hkv·d_v], decay [T, Hkv or Hkv·d_k], beta
// [T, Hkv or 1] (empty when the rule does not use them), out
// [T, out_hidden].
struct LinearAttentionBatch {
  const float* q = nullptr;
  const float* k = nullptr;
  const float* v = nullptr;
  const float* decay = nullptr;
  const float* beta = nullptr;
  float* out = nullptr;
};

// Runs the steps of kv head c on `state` (d_k · d_v values).
void linear_attention_head(const LinearAttentionPlan& plan, const LinearAttentionBatch& batch,
                           uint64_t c, float* state, std::span<float> scratch);

}  // namespace dovra::ep_cpu
