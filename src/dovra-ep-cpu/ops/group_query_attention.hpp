// GroupQueryAttention (com.microsoft, 1): grouped-query attention for decoder
// models, num_heads query heads sharing kv_num_heads key/value heads, with an
// in-graph KV cache (past in, present out), optional rotary embedding, a
// causal mask aligned to each batch row's own length, an optional sliding
// window, logit soft-capping and per-head attention sinks.
//
// The cache is brought up to date in one of four ways, chosen from how the
// caller laid out the past and present tensors: in place when present
// aliases past (Float32, or Float16/BFloat16 widened for the attention),
// straight into Float32 present outputs, or into fresh f32 buffers written
// out at the end. The attention runs per row, grouped per KV head (decode),
// or split along the keys (long contexts with few rows), on the
// scaled-dot-product core.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "dovra-ep-api/kernel.hpp"
#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/family_table.hpp"
#include "dovra-ir/records.hpp"

namespace dovra::ep_cpu {

// How the attention rows are computed.
enum class GqaAttentionPath : uint8_t { SplitKv, Grouped, PerRow };

struct GqaPathChoice {
  GqaAttentionPath path = GqaAttentionPath::PerRow;
  uint64_t n_split = 0;  // pieces per row, SplitKv only
  bool operator==(const GqaPathChoice&) const = default;
};

class GroupQueryAttentionKernel final : public CpuKernel<> {
 public:
  // The node's attributes, checked in a fixed order; the first refusal wins.
  static ep::EpResult<GroupQueryAttentionKernel> from_attributes(const ir::Node& node);

  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;
  // The same with the attention path fixed instead of chosen (tests reach
  // every path through it on any machine).
  ep::EpResult<void> execute_with_path(std::span<const ep::TensorView> inputs,
                                       std::span<ep::TensorViewMut> outputs,
                                       std::optional<GqaPathChoice> forced) const;

  std::optional<float> scale;  // only a Float attribute above 0
  uint64_t num_heads = 0;
  uint64_t kv_num_heads = 0;
  int64_t local_window_size = -1;  // -1: no window
  float softcap = 0.0f;            // 0: no soft cap
  bool do_rotary = false;
  bool rotary_interleaved = false;
};

// The compile-time check: the display text of the attribute refusal, or
// nothing when the node's attributes are accepted.
std::optional<std::string> check_group_query_attention_attributes(const ir::Node& node);

// What the attention path depends on.
struct GqaPathFacts {
  uint64_t batch = 0;
  uint64_t heads = 0;     // N
  uint64_t kv_heads = 0;  // Nk
  uint64_t q_len = 0;     // S
  uint64_t total = 0;     // total_sequence_length
  uint64_t head_dim = 0;
  uint64_t v_head_dim = 0;
  int64_t window = -1;
  uint64_t parallelism = 1;  // workers the step may use
};

// The switches and the machine fact the choice reads.
struct GqaPathSettings {
  bool split_enabled = true;
  bool group_fused_enabled = false;
  std::optional<uint64_t> group_min_kv_bytes;
  uint64_t largest_cache_bytes = 0;

  // TALVO_ATTENTION_SPLIT, TALVO_GQA_GROUP_FUSED(_MIN_KV_BYTES), cpu0's caches.
  static GqaPathSettings of_process();
};

// Split-KV for long contexts with fewer rows than workers, grouped decode when
// enabled and each KV head's window is large, else per row.
GqaPathChoice choose_gqa_attention_path(const GqaPathFacts& facts, const GqaPathSettings& settings);

// Whether one KV head's window of key and value rows reaches the grouped
// decode's byte threshold.
bool gqa_group_fused_kv_large_enough(const GqaPathFacts& facts, const GqaPathSettings& settings);

}  // namespace dovra::ep_cpu
