// The packed-sequence attention kernels at the kernel: the offset checks of
// cu_seqlens (offsets past the packed tokens among them, so the sanitizer
// run sees nothing read out of range), the end-aligned causal term, rows that
// see no key, and the head-major token gather.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <vector>

#include "../kernel_test_tensors.hpp"
#include "attention_test_support.hpp"
#include "dovra-ep-cpu/kernels/attention_layout/causal_score_bias.hpp"
#include "dovra-ep-cpu/kernels/varlen_attention/varlen_driver.hpp"
#include "dovra-ep-cpu/ops/varlen_attention.hpp"

namespace dovra::ep_cpu {
namespace {

using namespace kernel_test;
using attention_test::random_values;
using Attr = ir::AttributeValue;
using Attrs = std::map<std::string, Attr>;

ir::Node node_of(const char* op, const char* domain, Attrs attrs) {
  ir::Node n;
  n.name = "attn";
  n.op_type = op;
  n.domain = domain;
  n.attributes = std::move(attrs);
  return n;
}

std::unique_ptr<ep::Kernel> varlen(Attrs attrs = {}) {
  return std::move(create_varlen_attention(node_of("VarlenAttention", "pkg.dovra", std::move(attrs)), {})).value();
}

std::string error_of(const ep::Kernel& k, const std::vector<const T*>& in, std::vector<T*> outs) {
  auto r = run(k, in, std::move(outs));
  return r.is_ok() ? "<ok>" : r.error().display();
}

TEST(CausalScoreBias, AlignsTheWindowAtTheEnd) {
  // Two query rows over five keys: row 0 sees keys 0..3, row 1 all five.
  const CausalScoreBias bias(5 - 2);
  for (uint64_t k = 0; k < 5; ++k) {
    EXPECT_EQ(bias.bias_at(7, 9, 0, k), k <= 3 ? 0.0f : -std::numeric_limits<float>::infinity()) << k;
    EXPECT_EQ(bias.bias_at(0, 0, 1, k), 0.0f) << k;
  }
  EXPECT_FALSE(bias.adds_nothing());
  // A negative offset hides every key from the first rows.
  EXPECT_EQ(CausalScoreBias(-2).bias_at(0, 0, 1, 0), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(CausalScoreBias(-2).bias_at(0, 0, 2, 0), 0.0f);
}

TEST(VarlenAttention, FactoryRefusals) {
  const std::string f = "kernel execution failed: VarlenAttention: ";
  struct Case {
    Attrs attrs;
    std::string text;
  };
  const Case cases[] = {
      {{{"softcap", Attr{-1.0f}}}, f + "softcap must be non-negative"},
      {{{"scale", Attr{-0.5f}}}, f + "node 'attn': scale must be finite and non-negative, got -0.5"},
      {{{"scale", Attr{std::numeric_limits<float>::infinity()}}},
       f + "node 'attn': scale must be finite and non-negative, got inf"},
      {{{"scale", Attr{std::numeric_limits<float>::quiet_NaN()}}},
       f + "node 'attn': scale must be finite and non-negative, got nan"},
  };
  for (const Case& c : cases) {
    auto k = create_varlen_attention(node_of("VarlenAttention", "pkg.dovra", c.attrs), {});
    ASSERT_FALSE(k.is_ok()) << c.text;
    EXPECT_EQ(k.error().display(), c.text);
  }
  // Another kind counts as absent; 0 is allowed (uniform weights).
  EXPECT_TRUE(create_varlen_attention(node_of("VarlenAttention", "pkg.dovra", {{"scale", Attr{int64_t{-3}}}}), {}).is_ok());
  EXPECT_TRUE(create_varlen_attention(node_of("VarlenAttention", "pkg.dovra", {{"scale", Attr{0.0f}}}), {}).is_ok());
}

TEST(VarlenAttention, OffsetsAreCheckedWholeBeforeAnyRead) {
  // Five query and key tokens, two heads of dim 4.
  T q = f32({5, 2, 4}, random_values(40, 1)), k = f32({5, 2, 4}, random_values(40, 2));
  T v = f32({5, 2, 4}, random_values(40, 3));
  const std::string f = "kernel execution failed: VarlenAttention: ";
  struct Case {
    T cu_q;
    T cu_kv;
    std::string text;
  };
  const Case cases[] = {
      // Offsets running past the packed tokens.
      {i32({3}, {0, 4, 9}), i32({3}, {0, 2, 5}), f + "cu_seqlens_q last offset must equal packed token count 5, got Some(9)"},
      {i64({3}, {0, 2, 5}), i64({3}, {0, 3, 1000000}),
       f + "cu_seqlens_kv last offset must equal packed token count 5, got Some(1000000)"},
      {i32({3}, {0, 7, 5}), i32({3}, {0, 2, 5}),
       f + "cu_seqlens_q must be non-decreasing: cu_seqlens_q[2] = 5 is below cu_seqlens_q[1] = 7"},
      {i32({3}, {0, -2, 5}), i32({3}, {0, 2, 5}), f + "cu_seqlens_q[1] must be non-negative"},
      {i32({2}, {-1, 5}), i32({2}, {0, 5}), f + "cu_seqlens_q[0] must be non-negative"},
      {i32({2}, {1, 5}), i32({2}, {0, 5}), f + "cu_seqlens_q[0] must be 0, got 1"},
      {i32({1}, {5}), i32({2}, {0, 5}), f + "cu_seqlens_q must contain at least [0, total]"},
      {i32({1, 2}, {0, 5}), i32({2}, {0, 5}), f + "cu_seqlens_q must be rank 1, got [1, 2]"},
      {i32({2}, {0, 5}), i32({3}, {0, 2, 5}), f + "cu_seqlens_q and cu_seqlens_kv lengths differ: 2 vs 3"},
      {f32({2}, {0, 5}), i32({2}, {0, 5}), "invalid tensor view: index tensor must be Int64 or Int32, got Float32"},
  };
  T o = out(DT::Float32, {5, 2, 4});
  auto kernel = varlen();
  for (const Case& c : cases) EXPECT_EQ(error_of(*kernel, {&q, &k, &v, &c.cu_q, &c.cu_kv}, {&o}), c.text);
  // nonpad lengths beyond their span or negative, and of the wrong count.
  T cu = i32({3}, {0, 2, 5});
  T over = i64({2}, {2, 4}), negative = i64({2}, {-1, 0}), short_list = i64({1}, {2});
  EXPECT_EQ(error_of(*kernel, {&q, &k, &v, &cu, &cu, &over}, {&o}), f + "nonpad_kv_seqlen[1]=4 exceeds packed KV span 3");
  EXPECT_EQ(error_of(*kernel, {&q, &k, &v, &cu, &cu, &negative}, {&o}), f + "nonpad_kv_seqlen[0] must be non-negative, got -1");
  EXPECT_EQ(error_of(*kernel, {&q, &k, &v, &cu, &cu, &short_list}, {&o}), f + "nonpad_kv_seqlen length 1 must equal batch 2");
}

TEST(VarlenAttention, ShapeRefusals) {
  const std::string f = "kernel execution failed: VarlenAttention: ";
  T q = f32({4, 4, 8}, random_values(128, 1)), k = f32({4, 2, 8}, random_values(64, 2));
  T v = f32({4, 2, 6}, random_values(48, 3)), cu = i32({2}, {0, 4});
  T k3 = f32({4, 3, 8}, random_values(96, 4)), v_short = f32({3, 2, 6}, random_values(36, 5));
  T k_dim = f32({4, 2, 4}, random_values(32, 6)), q16 = make(DT::Float16, {4, 4, 8}, std::vector<uint16_t>(128, 0));
  T i_q = i32({4, 4, 8}, std::vector<int32_t>(128, 0)), flat = f32({4, 32}, random_values(128, 7));
  T o = out(DT::Float32, {4, 4, 6}), o_bad = out(DT::Float32, {4, 4, 8});
  auto kernel = varlen();
  EXPECT_EQ(error_of(*kernel, {&q, &k, &v, &cu}, {&o}), "kernel execution failed: VarlenAttention: expected 5..=6 inputs, got 4");
  EXPECT_EQ(error_of(*kernel, {&i_q, &k, &v, &cu, &cu}, {&o}), f + "input 0 must be Float32, Float16, or BFloat16, got Int32");
  EXPECT_EQ(error_of(*kernel, {&q16, &k, &v, &cu, &cu}, {&o}), f + "Q, K, and V must use the same floating dtype");
  EXPECT_EQ(error_of(*kernel, {&flat, &k, &v, &cu, &cu}, {&o}), f + "input 0 must be rank 3 [tokens,heads,dim], got [4, 32]");
  EXPECT_EQ(error_of(*kernel, {&q, &k, &v_short, &cu, &cu}, {&o}),
            f + "key/value token and head dimensions must match, got K [4, 2, 8], V [3, 2, 6]");
  EXPECT_EQ(error_of(*kernel, {&q, &k_dim, &v, &cu, &cu}, {&o}), f + "query/key head dimensions must match, got 8 and 4");
  T v3 = f32({4, 3, 6}, random_values(72, 8));
  EXPECT_EQ(error_of(*kernel, {&q, &k3, &v3, &cu, &cu}, {&o}), f + "query heads 4 must be a positive multiple of KV heads 3");
  EXPECT_EQ(error_of(*kernel, {&q, &k, &v, &cu, &cu}, {&o_bad}), f + "output shape [4, 4, 8] must be [4, 4, 6]");
  EXPECT_EQ(error_of(*kernel, {&q, &k, &v, &cu, &cu}, {&o}), "<ok>");
}

TEST(VarlenAttention, CausalRowsWithoutKeysAndEmptySequences) {
  // One sequence of 6 queries over 4 keys: rows 0 and 1 see no key and are 0;
  // row 2 sees key 0 alone, so it is value row 0 exactly.
  T q = f32({6, 1, 4}, random_values(24, 1)), k = f32({4, 1, 4}, random_values(16, 2));
  const std::vector<float> vals = random_values(12, 3);
  T v = f32({4, 1, 3}, vals), cu_q = i32({2}, {0, 6}), cu_kv = i32({2}, {0, 4});
  T o = out(DT::Float32, {6, 1, 3});
  ASSERT_EQ(error_of(*varlen({{"is_causal", Attr{int64_t{1}}}}), {&q, &k, &v, &cu_q, &cu_kv}, {&o}), "<ok>");
  const std::vector<float> y = values<float>(o);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(y[i], 0.0f) << i;
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(y[6 + i], vals[i]) << i;

  // A sequence without queries, one without keys (nonpad 0): their rows stay 0.
  T q2 = f32({5, 1, 4}, random_values(20, 4)), k2 = f32({5, 1, 4}, random_values(20, 5));
  T v2 = f32({5, 1, 3}, random_values(15, 6)), cq = i32({4}, {0, 3, 3, 5}), ck = i32({4}, {0, 2, 4, 5});
  T nonpad = i32({3}, {2, 2, 0}), o2 = out(DT::Float32, {5, 1, 3});
  ASSERT_EQ(error_of(*varlen(), {&q2, &k2, &v2, &cq, &ck, &nonpad}, {&o2}), "<ok>");
  const std::vector<float> y2 = values<float>(o2);
  for (size_t i = 9; i < 15; ++i) EXPECT_EQ(y2[i], 0.0f) << i;
  for (size_t i = 0; i < 9; ++i) EXPECT_NE(y2[i], 0.0f) << i;
}

TEST(VarlenAttention, GatherTokenHeads) {
  // Tokens 1..2 of [3 tokens, 2 heads, 2] head-major.
  const std::vector<float> src{0, 1, 2, 3, 10, 11, 12, 13, 20, 21, 22, 23};
  EXPECT_EQ(gather_token_heads(src, 1, 2, 2, 2), (std::vector<float>{10, 11, 20, 21, 12, 13, 22, 23}));
}

TEST(PackedVarlenAttention, FactoryAndExecutionRefusals) {
  auto make_kernel = [](Attrs a) { return create_packed_varlen_attention(node_of("PackedVarlenAttention", "pkg.dovra", a), {}); };
  const std::string f = "kernel execution failed: pkg.dovra::PackedVarlenAttention: ";
  EXPECT_EQ(make_kernel({}).error().display(), f + "missing required int attribute 'num_heads'");
  EXPECT_EQ(make_kernel({{"num_heads", Attr{int64_t{0}}}}).error().display(), f + "num_heads must be positive, got 0");
  EXPECT_EQ(make_kernel({{"num_heads", Attr{int64_t{2}}}, {"kv_num_heads", Attr{int64_t{-1}}}}).error().display(),
            f + "kv_num_heads must be positive, got -1");
  auto k64 = std::move(make_kernel({{"num_heads", Attr{int64_t{4}}}})).value();
  T q = f32({6, 64}, random_values(384, 1)), k = f32({6, 64}, random_values(384, 2)), v = f32({6, 32}, random_values(192, 3));
  T cu = i32({3}, {0, 2, 6}), cu64 = i64({3}, {0, 2, 6}), k_odd = f32({6, 66}, random_values(396, 4));
  T o = out(DT::Float32, {6, 32}), o3 = out(DT::Float32, {6, 4, 8}), o16 = out(DT::Float16, {6, 32});
  EXPECT_EQ(error_of(*k64, {&q, &k, &v, &cu, &cu}, {&o}), "<ok>");
  EXPECT_EQ(error_of(*k64, {&q, &k, &v, &cu64, &cu}, {&o}), f + "cu_seqlens_q and cu_seqlens_kv must be int32");
  EXPECT_EQ(error_of(*k64, {&q, &k_odd, &v, &cu, &cu}, {&o}), f + "key rank-2 hidden size 66 is not divisible by head count 4");
  EXPECT_EQ(error_of(*k64, {&q, &k, &v, &cu, &cu}, {&o3}), f + "output must use dtype Float32 and shape [6, 32], got Float32 [6, 4, 8]");
  EXPECT_EQ(error_of(*k64, {&q, &k, &v, &cu, &cu}, {&o16}), f + "output must use dtype Float32 and shape [6, 32], got Float16 [6, 32]");
  auto gqa = std::move(make_kernel({{"num_heads", Attr{int64_t{6}}}, {"kv_num_heads", Attr{int64_t{4}}}})).value();
  EXPECT_EQ(error_of(*gqa, {&q, &k, &v, &cu, &cu}, {&o}), f + "num_heads 6 must be a positive multiple of kv_num_heads 4");
}

TEST(PackedMultiHeadAttention, FactoryRefusalsAndTheDefaultScale) {
  const std::string f = "kernel execution failed: com.microsoft::PackedMultiHeadAttention: ";
  auto config = [](Attrs a) { return PackedMultiHeadAttentionConfig::from_node(node_of("PackedMultiHeadAttention", "com.microsoft", a)); };
  EXPECT_EQ(config({}).error().display(), f + "missing required int attribute 'num_heads'");
  EXPECT_EQ(config({{"num_heads", Attr{int64_t{-2}}}}).error().display(), f + "num_heads must be positive, got -2");
  EXPECT_EQ(config({{"num_heads", Attr{int64_t{2}}}, {"scale", Attr{int64_t{1}}}}).error().display(),
            f + "scale attribute must be a float");
  EXPECT_EQ(config({{"num_heads", Attr{int64_t{2}}}, {"scale", Attr{std::numeric_limits<float>::quiet_NaN()}}}).error().display(),
            f + "scale must be finite");
  EXPECT_FALSE(config({{"num_heads", Attr{int64_t{2}}}, {"scale", Attr{-1.0f}}}).value().has_scale);
  EXPECT_FALSE(config({{"num_heads", Attr{int64_t{2}}}, {"scale", Attr{0.0f}}}).value().has_scale);
  EXPECT_TRUE(config({{"num_heads", Attr{int64_t{2}}}, {"scale", Attr{0.5f}}}).value().has_scale);
}

TEST(PackedMultiHeadAttention, TokenOffsetIsCheckedNotRead) {
  auto kernel = std::move(create_packed_multi_head_attention(
                              node_of("PackedMultiHeadAttention", "com.microsoft", {{"num_heads", Attr{int64_t{4}}}}), {}))
                    .value();
  const std::string f = "kernel execution failed: com.microsoft::PackedMultiHeadAttention: ";
  T q = f32({10, 64}, random_values(640, 1)), k = f32({10, 64}, random_values(640, 2)), v = f32({10, 32}, random_values(320, 3));
  T cu = i32({3}, {0, 4, 10}), bias = f32({160}, random_values(160, 4)), none = absent();
  T offsets_a = i32({2, 8}, std::vector<int32_t>(16, 0)), offsets_b = i32({2, 8}, std::vector<int32_t>(16, 7));
  T short_offsets = i32({2, 4}, std::vector<int32_t>(8, 0)), o = out(DT::Float32, {10, 32}), o2 = out(DT::Float32, {10, 32});
  ASSERT_EQ(error_of(*kernel, {&q, &k, &v, &none, &offsets_a, &cu}, {&o}), "<ok>");
  ASSERT_EQ(error_of(*kernel, {&q, &k, &v, &none, &offsets_b, &cu}, {&o2}), "<ok>");
  EXPECT_EQ(values<float>(o), values<float>(o2));
  EXPECT_EQ(error_of(*kernel, {&q, &k, &v, &none, &short_offsets, &cu}, {&o}),
            f + "token_offset covers 8 padded positions, fewer than 10 packed tokens");
  EXPECT_EQ(error_of(*kernel, {&q, &k, &v, &bias, &offsets_a, &cu}, {&o}), f + "input 3 Q/K/V bias is unsupported");
  T past = i32({3}, {0, 4, 12});
  EXPECT_EQ(error_of(*kernel, {&q, &k, &v, &none, &offsets_a, &past}, {&o}),
            "kernel execution failed: VarlenAttention: cumulative_sequence_length last offset must equal packed token "
            "count 10, got Some(12)");
}

}  // namespace
}  // namespace dovra::ep_cpu
