// FusedAttention and LinearAttention at the kernel: factory refusals, the
// execution refusals with their texts (shape errors of the products name
// MatMul), a mask of one value, the linear rule ignoring malformed rule
// inputs, and the state held in output 1's own memory giving what a separate
// buffer gives.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "../kernel_test_tensors.hpp"
#include "attention_test_support.hpp"
#include "dovra-ep-cpu/ops/fused_attention.hpp"
#include "dovra-ep-cpu/ops/linear_attention.hpp"

namespace dovra::ep_cpu {
namespace {

using namespace kernel_test;
using attention_test::random_values;
using Attr = ir::AttributeValue;
using Attrs = std::map<std::string, Attr>;

ir::Node node_of(const char* op, Attrs attrs) {
  ir::Node n;
  n.op_type = op;
  n.domain = "com.microsoft";
  n.attributes = std::move(attrs);
  return n;
}

std::string error_of(const ep::Kernel& k, const std::vector<const T*>& in, std::vector<T*> outs) {
  auto r = run(k, in, std::move(outs));
  return r.is_ok() ? "<ok>" : r.error().display();
}

TEST(FusedAttention, FactoryNeedsAFloatScale) {
  for (Attrs attrs : {Attrs{}, Attrs{{"scale", Attr{int64_t{2}}}}}) {
    auto k = FusedAttentionKernel::create(node_of("FusedAttention", attrs));
    ASSERT_FALSE(k.is_ok());
    EXPECT_EQ(k.error().display(), "kernel execution failed: FusedAttention: missing f32 `scale` attribute");
  }
  auto k = FusedAttentionKernel::create(node_of("FusedAttention", {{"scale", Attr{0.25f}}, {"k_transposed", Attr{int64_t{3}}}}));
  ASSERT_TRUE(k.is_ok());
  EXPECT_TRUE(k.value().k_transposed);
}

TEST(FusedAttention, RefusalsAndAOneValueMask) {
  auto k = FusedAttentionKernel::create(node_of("FusedAttention", {{"scale", Attr{0.5f}}, {"k_transposed", Attr{int64_t{1}}}})).value();
  T q = f32({2, 3, 4}, random_values(24, 1)), kk = f32({2, 5, 4}, random_values(40, 2));
  T v = f32({2, 5, 4}, random_values(40, 3)), flat = f32({4}, random_values(4, 4));
  T o = out(DT::Float32, {2, 3, 4});
  EXPECT_EQ(error_of(k, {&q, &kk}, {&o}), "kernel execution failed: FusedAttention: expected 3..=4 inputs, got 2");
  EXPECT_EQ(error_of(k, {&q, &flat, &v}, {&o}), "kernel execution failed: FusedAttention: Q, K, V must each be rank ≥ 2");
  // K given untransposed while the node says transposed: inner dims 4 and 5.
  EXPECT_NE(error_of(k, {&q, &kk, &v}, {&o}).find("MatMul: "), std::string::npos);

  // A mask of one value adds the same term to every score: no change.
  k.k_transposed = false;
  T one = f32({1}, {3.0f});
  T with_mask = out(DT::Float32, {2, 3, 4}), without = out(DT::Float32, {2, 3, 4});
  ASSERT_EQ(error_of(k, {&q, &kk, &v, &one}, {&with_mask}), "<ok>");
  ASSERT_EQ(error_of(k, {&q, &kk, &v}, {&without}), "<ok>");
  std::vector<float> a = values<float>(with_mask), b = values<float>(without);
  for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-6f) << i;
  T bad_mask = f32({2, 2}, {0, 0, 0, 0});
  EXPECT_NE(error_of(k, {&q, &kk, &v, &bad_mask}, {&o}), "<ok>");
}

LinearAttentionKernel linear(Attrs attrs) {
  attrs.emplace("q_num_heads", Attr{int64_t{2}});
  attrs.emplace("kv_num_heads", Attr{int64_t{2}});
  return LinearAttentionKernel::create(node_of("LinearAttention", attrs)).value();
}

TEST(LinearAttention, FactoryRefusals) {
  struct Case {
    Attrs attrs;
    const char* text;
  };
  const Case cases[] = {
      {{{"kv_num_heads", Attr{int64_t{2}}}}, "LinearAttention: `q_num_heads` must be a positive integer"},
      {{{"q_num_heads", Attr{int64_t{2}}}, {"kv_num_heads", Attr{int64_t{0}}}},
       "LinearAttention: `kv_num_heads` must be a positive integer"},
      {{{"q_num_heads", Attr{int64_t{2}}}, {"kv_num_heads", Attr{int64_t{2}}}, {"update_rule", Attr{std::string("sum")}}},
       "LinearAttention: update_rule must be one of linear, gated, delta, gated_delta; got \"sum\""},
  };
  for (const Case& c : cases) {
    auto k = LinearAttentionKernel::create(node_of("LinearAttention", c.attrs));
    ASSERT_FALSE(k.is_ok()) << c.text;
    EXPECT_EQ(k.error().display(), std::string("kernel execution failed: ") + c.text);
  }
  EXPECT_EQ(linear({}).update_rule, LinearAttentionUpdateRule::GatedDelta);
  EXPECT_FALSE(linear({{"scale", Attr{0.0f}}}).has_scale);
  EXPECT_EQ(linear({{"scale", Attr{-0.5f}}}).scale, -0.5f);
}

TEST(LinearAttention, ExecutionRefusals) {
  T q = f32({1, 3, 8}, random_values(24, 1)), k = f32({1, 3, 8}, random_values(24, 2));
  T v = f32({1, 3, 8}, random_values(24, 3)), o = out(DT::Float32, {1, 3, 8});
  T past_bad = f32({1, 2, 4, 2}, random_values(16, 4)), decay = f32({1, 3, 2}, random_values(6, 5));
  T decay_bad = f32({1, 3, 3}, random_values(9, 6)), k3 = f32({1, 3, 6}, random_values(18, 7));
  const std::string f = "kernel execution failed: LinearAttention: ";
  EXPECT_EQ(error_of(linear({}), {&q, &k, &v}, {&o}), f + "decay input is required for update_rule=gated/gated_delta");
  EXPECT_EQ(error_of(linear({}), {&q, &k, &v, &past_bad, &decay}, {&o}),
            f + "beta input is required for update_rule=delta/gated_delta");
  EXPECT_EQ(error_of(linear({{"update_rule", Attr{std::string("gated")}}}), {&q, &k, &v, &past_bad, &decay_bad}, {&o}),
            f + "decay last dim must be H_kv=2 or H_kv·d_k=8, got 3");
  EXPECT_EQ(error_of(linear({{"update_rule", Attr{std::string("linear")}}}), {&q, &k, &v, &past_bad}, {&o}),
            f + "past_state must be [B=1, H_kv=2, d_k=4, d_v=4], got [1, 2, 4, 2]");
  EXPECT_EQ(error_of(linear({{"update_rule", Attr{std::string("linear")}}}), {&q, &k3, &v}, {&o}),
            f + "key hidden 6 not divisible by d_k 4");
  // The linear rule reads neither decay nor beta, however malformed.
  T s = out(DT::Float32, {1, 2, 4, 4}), good_past = f32({1, 2, 4, 4}, random_values(32, 8));
  EXPECT_EQ(error_of(linear({{"update_rule", Attr{std::string("linear")}}}),
                     {&q, &k, &v, &good_past, &decay_bad, &decay_bad}, {&o, &s}),
            "<ok>");
}

TEST(LinearAttention, StateInTheOutputGivesTheSeparateBuffersResult) {
  T q = f32({2, 4, 8}, random_values(64, 1)), k = f32({2, 4, 8}, random_values(64, 2));
  T v = f32({2, 4, 8}, random_values(64, 3)), past = f32({2, 2, 4, 4}, random_values(64, 4));
  T decay = f32({2, 4, 8}, random_values(64, 5)), beta = f32({2, 4, 1}, random_values(8, 6));
  const LinearAttentionKernel kernel = linear({});
  // Float32 outputs take the state and results in place; Float64 ones go
  // through the owned buffers and the writer.
  T o32 = out(DT::Float32, {2, 4, 8}), s32 = out(DT::Float32, {2, 2, 4, 4});
  T o64 = out(DT::Float64, {2, 4, 8}), s64 = out(DT::Float64, {2, 2, 4, 4});
  ASSERT_EQ(error_of(kernel, {&q, &k, &v, &past, &decay, &beta}, {&o32, &s32}), "<ok>");
  ASSERT_EQ(error_of(kernel, {&q, &k, &v, &past, &decay, &beta}, {&o64, &s64}), "<ok>");
  for (auto [a, b] : {std::pair{&o32, &o64}, std::pair{&s32, &s64}}) {
    std::vector<float> x = values<float>(*a);
    std::vector<double> y = values<double>(*b);
    ASSERT_EQ(x.size(), y.size());
    for (size_t i = 0; i < x.size(); ++i) EXPECT_EQ(static_cast<double>(x[i]), y[i]) << i;
  }
}

}  // namespace
}  // namespace dovra::ep_cpu
