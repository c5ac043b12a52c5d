// The attention family's registrations: one row per operator and
// since-version, each with the check that refuses bad attributes up front.
#include "dovra-ep-cpu/ops/attention_ops.hpp"
#include "dovra-ep-cpu/ops/fused_attention.hpp"
#include "dovra-ep-cpu/ops/linear_attention.hpp"
#include "dovra-ep-cpu/ops/rotary_embedding.hpp"
#include "dovra-ep-cpu/ops/varlen_attention.hpp"

namespace dovra::ep_cpu {

CreateResult create_rotary_embedding(const ir::Node& node, InputShapes) {
  return box_kernel(RotaryEmbeddingKernel::create(node, false));
}

CreateResult create_rotary_embedding_com_microsoft(const ir::Node& node, InputShapes) {
  return box_kernel(RotaryEmbeddingKernel::create(node, true));
}

namespace {

const FamilyRow kAttentionRows[] = {
    {"GroupQueryAttention", "com.microsoft", 1, &function_factory<create_group_query_attention>,
     &admit_group_query_attention},
    {"Attention", "", 23, &attention_factory_23, &admit_attention},
    {"Attention", "", 24, &attention_factory_24, &admit_attention},
    {"MultiHeadAttention", "com.microsoft", 1, &function_factory<create_multi_head_attention>,
     &admit_by_factory<create_multi_head_attention>},
    {"Attention", "com.microsoft", 1, &function_factory<create_contrib_attention>,
     &admit_by_factory<create_contrib_attention>},
    {"RotaryEmbedding", "", 23, &function_factory<create_rotary_embedding>},
    {"RotaryEmbedding", "com.microsoft", 1, &function_factory<create_rotary_embedding_com_microsoft>},
    {"FusedAttention", "com.microsoft", 1, &function_factory<create_fused_attention>,
     &admit_by_factory<create_fused_attention>},
    {"LinearAttention", "com.microsoft", 1, &function_factory<create_linear_attention>,
     &admit_by_factory<create_linear_attention>},
    {"LinearAttention", "", 1, &function_factory<create_linear_attention>,
     &admit_by_factory<create_linear_attention>},
    {"VarlenAttention", "pkg.dovra", 1, &function_factory<create_varlen_attention>, &admit_varlen_attention},
    {"PackedVarlenAttention", "pkg.dovra", 1, &function_factory<create_packed_varlen_attention>,
     &admit_packed_varlen_attention},
    {"PackedMultiHeadAttention", "com.microsoft", 1, &function_factory<create_packed_multi_head_attention>,
     &admit_packed_multi_head_attention},
};

}  // namespace

std::span<const FamilyRow> attention_family_rows() { return kAttentionRows; }

}  // namespace dovra::ep_cpu
