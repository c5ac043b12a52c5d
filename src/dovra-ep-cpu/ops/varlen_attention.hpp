// Attention over sequences packed back to back without padding:
// VarlenAttention and PackedVarlenAttention (pkg.dovra) and the contrib
// PackedMultiHeadAttention. Each validates its own inputs and hands the
// per-sequence work to the shared packed-sequence driver
// (kernels/varlen_attention).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "dovra-ep-api/kernel.hpp"
#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/family_table.hpp"
#include "dovra-ep-cpu/function_factory.hpp"
#include "dovra-ep-cpu/kernels/varlen_attention/varlen_driver.hpp"
#include "dovra-ir/records.hpp"

namespace dovra::ep_cpu {

// VarlenAttention: query [Tq, Hq, D], key [Tk, Hkv, D], value [Tk, Hkv, Dv],
// cu_seqlens_q and cu_seqlens_kv [B + 1], optional nonpad_kv_seqlen [B].
struct VarlenAttentionConfig {
  bool has_scale = false;
  float scale = 0.0f;
  bool softcap_enabled = false;
  float softcap = 0.0f;
  bool is_causal = false;
};

class VarlenAttentionKernel final : public CpuKernel<StridedInputs::None> {
 public:
  explicit VarlenAttentionKernel(VarlenAttentionConfig config) : config_(config) {}
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;
  const VarlenAttentionConfig& config() const { return config_; }

 private:
  VarlenAttentionConfig config_;
};

// PackedVarlenAttention: head counts from attributes, so Q/K/V may also be
// rank-2 [tokens, heads * dim]; Int32 cu_seqlens only.
struct PackedVarlenAttentionConfig {
  bool has_kv_num_heads = false;
  int64_t kv_num_heads = 0;
  bool has_scale = false;
  float scale = 0.0f;
  bool softcap_enabled = false;
  float softcap = 0.0f;
  int64_t num_heads = 0;
  bool is_causal = false;
};

class PackedVarlenAttentionKernel final : public CpuKernel<StridedInputs::None> {
 public:
  explicit PackedVarlenAttentionKernel(PackedVarlenAttentionConfig config) : config_(config) {}
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;

 private:
  PackedVarlenAttentionConfig config_;
};

// PackedMultiHeadAttention (com.microsoft), the subset without packed bias
// or attention bias; token_offset is checked but its values are not read.
struct PackedMultiHeadAttentionConfig {
  bool has_scale = false;  // a finite scale above 0; otherwise 1/sqrt(D)
  float scale = 0.0f;
  int64_t num_heads = 0;

  static ep::EpResult<PackedMultiHeadAttentionConfig> from_node(const ir::Node& node);
};

class PackedMultiHeadAttentionKernel final : public CpuKernel<> {
 public:
  explicit PackedMultiHeadAttentionKernel(PackedMultiHeadAttentionConfig config) : config_(config) {}
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;

 private:
  PackedMultiHeadAttentionConfig config_;
};

// "pkg.dovra::PackedVarlenAttention: {message}".
ep::EpError packed_varlen_attention_error(std::string_view message);
ep::EpError packed_varlen_attention_error_from_string(std::string message);
// "com.microsoft::PackedMultiHeadAttention: {message}".
ep::EpError packed_multi_head_attention_error(std::string_view message);
ep::EpError packed_multi_head_attention_error_from_string(std::string message);

// What the three kernels share once their inputs are checked: Q, K and V
// (inputs 0-2) read as f32 into `run`, the packed-sequence driver, and the
// result written to `out` through the output conversion of `op`.
ep::EpResult<void> run_packed_attention(std::string_view op, std::span<const ep::TensorView> inputs,
                                        const ep::TensorViewMut& out, VarlenRun run);
// Float32, Float16 or BFloat16: the element types these kernels compute.
// Dims as messages print them, [2, 16, 32].
std::string packed_attention_dims(std::span<const uint64_t> dims);

CreateResult create_varlen_attention(const ir::Node& node, InputShapes shapes);
CreateResult create_packed_varlen_attention(const ir::Node& node, InputShapes shapes);
CreateResult create_packed_multi_head_attention(const ir::Node& node, InputShapes shapes);

// Compile-time refusals from the node and what shape inference knows; the
// texts begin with the operator name.
std::optional<std::string> admit_varlen_attention(const AdmissionInput& in);
std::optional<std::string> admit_packed_varlen_attention(const AdmissionInput& in);
std::optional<std::string> admit_packed_multi_head_attention(const AdmissionInput& in);

}  // namespace dovra::ep_cpu
