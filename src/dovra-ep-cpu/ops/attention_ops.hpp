// The attention operators beside GroupQueryAttention: Attention of the
// default domain (opsets 23 and 24), MultiHeadAttention and Attention of
// com.microsoft, and RotaryEmbedding. Each prepares head-major f32 operands
// and score terms for the scaled-dot-product core (kernels/sdpa) and writes
// its outputs; the layout moves live in kernels/attention_layout.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dovra-ep-api/kernel.hpp"
#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/family_table.hpp"
#include "dovra-ep-cpu/function_factory.hpp"
#include "dovra-ir/records.hpp"

namespace dovra::ep_cpu {

// Attention (default domain): the attributes, fixed at creation.
struct AttentionOpConfig {
  bool has_q_num_heads = false;
  int64_t q_num_heads = 0;
  bool has_kv_num_heads = false;
  int64_t kv_num_heads = 0;
  bool has_scale = false;
  float scale = 0.0f;
  uint64_t qk_matmul_output_mode = 0;
  float softcap = 0.0f;
  uint32_t since_version = 23;
  bool is_causal = false;
  std::string node_name;  // named in mask refusals

  static ep::EpResult<AttentionOpConfig> from_node(const ir::Node& node, uint32_t since_version);
};

class AttentionKernel final : public CpuKernel<> {
 public:
  explicit AttentionKernel(AttentionOpConfig config) : config_(std::move(config)) {}
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;
  const AttentionOpConfig& config() const { return config_; }

 private:
  AttentionOpConfig config_;
};

// MultiHeadAttention (com.microsoft).
struct MultiHeadAttentionConfig {
  bool has_scale = false;
  float scale = 0.0f;
  int64_t num_heads = 0;
  float mask_filter_value = -10000.0f;
  bool unidirectional = false;

  static ep::EpResult<MultiHeadAttentionConfig> from_node(const ir::Node& node);
};

class MultiHeadAttentionKernel final : public CpuKernel<> {
 public:
  explicit MultiHeadAttentionKernel(MultiHeadAttentionConfig config) : config_(config) {}
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;

 private:
  MultiHeadAttentionConfig config_;
};

// Attention (com.microsoft): packed projection, past state and mask_index.
struct ContribAttentionConfig {
  bool has_qkv_hidden_sizes = false;
  uint64_t q_hidden = 0, k_hidden = 0, v_hidden = 0;
  bool has_scale = false;
  float scale = 0.0f;
  uint64_t num_heads = 0;
  float mask_filter_value = -10000.0f;
  bool unidirectional = false;

  static ep::EpResult<ContribAttentionConfig> from_node(const ir::Node& node);
};

class ContribAttentionKernel final : public CpuKernel<> {
 public:
  explicit ContribAttentionKernel(ContribAttentionConfig config) : config_(config) {}
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;

 private:
  ContribAttentionConfig config_;
};

// An attention_bias input of shape [B|1, N|1, S, T] as f32, its first two
// dims in `extents`; `op` begins the refusals.
ep::EpResult<std::optional<std::vector<float>>> read_attention_bias(std::string_view op, const ep::TensorView& view,
                                                                    uint64_t b, uint64_t n, uint64_t s, uint64_t t,
                                                                    uint64_t (&extents)[2]);

// The rows' factories and admission checks.
CreateResult create_multi_head_attention(const ir::Node& node, InputShapes shapes);
CreateResult create_contrib_attention(const ir::Node& node, InputShapes shapes);
CreateResult create_rotary_embedding(const ir::Node& node, InputShapes shapes);
CreateResult create_rotary_embedding_com_microsoft(const ir::Node& node, InputShapes shapes);
std::unique_ptr<ep::KernelFactory> attention_factory_23(const RegistrationContext& context);
std::unique_ptr<ep::KernelFactory> attention_factory_24(const RegistrationContext& context);
std::optional<std::string> admit_attention(const AdmissionInput& in);
// GroupQueryAttention's (ops/group_query_attention.cpp).
CreateResult create_group_query_attention(const ir::Node& node, InputShapes shapes);
std::optional<std::string> admit_group_query_attention(const AdmissionInput& in);

}  // namespace dovra::ep_cpu
