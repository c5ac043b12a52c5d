#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "handler_harness.hpp"

namespace dovra::shape_inference::testing {
namespace {

const DimExpr B = s(5);
const DimExpr P = s(6);


TestNode attention(std::vector<InferredValue> inputs, Attrs attrs = {}, size_t outputs = 1) {
  return {"Attention", std::move(inputs), std::move(attrs), outputs, 23};
}

TEST(AttentionHandlersTest, DefaultDomainAttention) {
  const InferredValue q4 = f32(consts({2, 8, 5, 64}));
  const InferredValue kv4 = f32(consts({2, 2, 7, 64}));
  const InferredValue v4_half = typed(F16, consts({2, 2, 7, 64}));
  const Attrs heads = {{"q_num_heads", int_attr(8)}, {"kv_num_heads", int_attr(2)}};
  const OutputsCase cases[] = {
      {"rank 4 with a past cache",
       attention({q4, kv4, kv4, unknown(), f32(consts({2, 2, 3, 64}))}, {}, 4),
       {tt(F32, consts({2, 8, 5, 64})), tt(F32, consts({2, 2, 10, 64})), tt(F32, consts({2, 2, 10, 64})),
        tt(F32, consts({2, 8, 5, 10}))}},
      {"rank 4 without a past; present value keeps V's type", attention({q4, kv4, v4_half}, {}, 3),
       {tt(F32, consts({2, 8, 5, 64})), tt(F32, consts({2, 2, 7, 64})), tt(F16, consts({2, 2, 7, 64}))}},
      {"rank 3 takes head counts from attributes",
       attention({f32(consts({2, 5, 512})), f32(consts({2, 7, 128})), f32(consts({2, 7, 128}))}, heads, 3),
       {tt(F32, consts({2, 5, 512})), tt(F32, consts({2, 2, 7, 64})), tt(F32, consts({2, 2, 7, 64}))}},
      {"rank 3 query width not divisible by its heads",
       attention({f32(consts({2, 5, 500})), f32(consts({2, 7, 128})), f32(consts({2, 7, 128}))}, heads, 2),
       {tt(F32, consts({2, 5, 512})), tt(F32, {c(2), c(2), c(7), fresh(0)})}, 1},
      {"zero heads give a fresh head size",
       attention({f32(consts({2, 5, 512})), f32(consts({2, 7, 128})), f32(consts({2, 7, 128}))},
                 {{"q_num_heads", int_attr(0)}, {"kv_num_heads", int_attr(2)}}, 2),
       {tt(F32, consts({2, 5, 0})), tt(F32, {c(2), c(2), c(7), fresh(0)})}, 1},
      {"symbolic past length is summed",
       attention({f32({B, c(8), c(1), c(64)}), f32({B, c(2), c(1), c(64)}), f32({B, c(2), c(1), c(64)}), unknown(),
                  f32({B, c(2), P, c(64)})},
                 {}, 2),
       {tt(F32, {B, c(8), c(1), c(64)}), tt(F32, {B, c(2), P + c(1), c(64)})}},
      {"a past of another rank is ignored",
       attention({q4, kv4, kv4, unknown(), f32(consts({2, 3, 64}))}, {}, 2),
       {tt(F32, consts({2, 8, 5, 64})), tt(F32, consts({2, 2, 7, 64}))}},
      // A past of unknown shape still holds positions: no total is guessed.
      {"a past of unknown shape", attention({q4, kv4, kv4, unknown(), unknown()}, {}, 2),
       {tt(F32, consts({2, 8, 5, 64})), tt(F32, {c(2), c(2), fresh(0), c(64)})}, 1},
      {"unknown value", attention({q4, kv4, unknown()}, {}, 2), {std::nullopt, std::nullopt}},
  };
  for (const OutputsCase& k : cases) check(k);
}

TEST(AttentionHandlersTest, ContribAttention) {
  const InferredValue input = f32({c(1), c(9), c(768)});
  const InferredValue weights = f32(consts({768, 2304}));
  const Attrs heads = {{"num_heads", int_attr(12)}};
  Attrs shared = heads;
  shared["past_present_share_buffer"] = int_attr(1);
  const OutputsCase cases[] = {
      {"no past", ms("Attention", {input, weights}, heads, 2),
       {tt(F32, consts({1, 9, 768})), tt(F32, consts({2, 1, 12, 9, 64}))}},
      {"known past is extended",
       ms("Attention", {input, weights, unknown(), unknown(), f32(consts({2, 1, 12, 4, 64}))}, heads, 2),
       {tt(F32, consts({1, 9, 768})), tt(F32, consts({2, 1, 12, 13, 64}))}},
      {"a shared buffer keeps its capacity",
       ms("Attention", {input, weights, unknown(), unknown(), f32(consts({2, 1, 12, 128, 64}))}, shared, 2),
       {tt(F32, consts({1, 9, 768})), tt(F32, consts({2, 1, 12, 128, 64}))}},
      {"symbolic past without sharing is left to run time",
       ms("Attention", {input, weights, unknown(), unknown(), f32({c(2), c(1), c(12), P, c(64)})}, heads, 2),
       {tt(F32, consts({1, 9, 768})), tt(F32, {c(2), c(1), c(12), fresh(0), c(64)})}, 1},
      {"a past of unknown shape",
       ms("Attention", {input, weights, unknown(), unknown(), unknown()}, heads, 2),
       {tt(F32, consts({1, 9, 768})), tt(F32, {c(2), c(1), c(12), fresh(0), c(64)})}, 1},
      {"explicit hidden sizes",
       ms("Attention", {input, weights}, {{"num_heads", int_attr(12)}, {"qkv_hidden_sizes", ints_attr({768, 768, 1536})}}, 2),
       {tt(F32, consts({1, 9, 1536})), tt(F32, consts({2, 1, 12, 9, 64}))}},
      {"weights not divisible by three", ms("Attention", {input, f32(consts({768, 2000}))}, heads, 2),
       {tt(F32, {c(1), c(9), fresh(0)}), tt(F32, {c(2), c(1), c(12), c(9), fresh(1)})}, 2},
      {"one output draws no head size", ms("Attention", {input, f32(consts({768, 2000}))}, heads),
       {tt(F32, {c(1), c(9), fresh(0)})}, 1},
  };
  for (const OutputsCase& k : cases) check(k);
}

TEST(AttentionHandlersTest, MultiHeadAndFusedAttention) {
  const Attrs heads = {{"num_heads", int_attr(8)}};
  const InferredValue query = f32(consts({2, 5, 512}));
  const OutputsCase cases[] = {
      {"rank 3 key and value",
       ms("MultiHeadAttention", {query, f32(consts({2, 7, 512})), typed(F16, consts({2, 7, 512}))}, heads, 4),
       {tt(F32, consts({2, 5, 512})), tt(F32, consts({2, 8, 7, 64})), tt(F16, consts({2, 8, 7, 64})),
        tt(F32, consts({2, 8, 5, 7}))}},
      {"rank 4 key and value with a past",
       ms("MultiHeadAttention",
               {query, f32(consts({2, 8, 7, 64})), f32(consts({2, 8, 7, 64})), unknown(), unknown(), unknown(),
                f32({c(2), c(8), P, c(64)})},
               heads, 3),
       {tt(F32, consts({2, 5, 512})), tt(F32, {c(2), c(8), P + c(7), c(64)}), tt(F32, {c(2), c(8), P + c(7), c(64)})}},
      {"a past of unknown shape",
       ms("MultiHeadAttention",
          {query, f32(consts({2, 8, 7, 64})), f32(consts({2, 8, 7, 64})), unknown(), unknown(), unknown(), unknown()},
          heads, 2),
       {tt(F32, consts({2, 5, 512})), tt(F32, {c(2), c(8), fresh(0), c(64)})}, 1},
      {"fused", ms("FusedAttention", {f32(consts({2, 4, 5, 64})), f32(consts({2, 4, 7, 64})), f32(consts({2, 4, 7, 32}))}),
       {tt(F32, consts({2, 4, 5, 32}))}},
      {"fused with K already transposed",
       ms("FusedAttention", {f32(consts({2, 4, 5, 64})), f32(consts({2, 4, 64, 7})), f32(consts({2, 4, 7, 32}))},
               {{"k_transposed", int_attr(1)}}),
       {tt(F32, consts({2, 4, 5, 32}))}},
  };
  for (const OutputsCase& k : cases) check(k);
}

TEST(AttentionHandlersTest, Refusals) {
  const InferredValue r3 = f32(consts({2, 5, 512}));
  const InferredValue r4 = f32(consts({2, 8, 5, 64}));
  const struct {
    TestNode node;
    std::string error;
  } cases[] = {
      {attention({r3, r4, r3}), "op `Attention`: Q, K, V must all be rank 3 or 4 (got Q=3, K=4, V=3)"},
      {attention({f32(consts({5, 64})), f32(consts({5, 64})), f32(consts({5, 64}))}),
       "op `Attention`: Q, K, V must all be rank 3 or 4 (got Q=2, K=2, V=2)"},
      {attention({r3, r3, r3}), "op `Attention`: 3D inputs require the `q_num_heads` attribute"},
      {attention({r3, r3, r3}, {{"q_num_heads", int_attr(8)}}),
       "op `Attention`: 3D inputs require the `kv_num_heads` attribute"},
      // A negative head count would turn every head extent negative.
      {attention({r3, r3, r3}, {{"q_num_heads", int_attr(-8)}, {"kv_num_heads", int_attr(2)}}),
       "op `Attention`: `q_num_heads` must not be negative, got -8"},
      {ms("Attention", {r4, f32(consts({768, 2304}))}, {{"num_heads", int_attr(12)}}),
       "op `Attention`: input must be rank 3 and weights rank 2 (got input=4, weights=2)"},
      {ms("Attention", {r3, f32(consts({768, 2304}))}),
       "op `Attention`: missing required `num_heads` attribute"},
      {ms("Attention", {r3, f32(consts({768, 2304}))}, {{"num_heads", int_attr(12)}, {"qkv_hidden_sizes", ints_attr({768, 768})}}),
       "op `Attention`: qkv_hidden_sizes must contain 3 elements, got 2"},
      {ms("Attention", {r3, f32(consts({768, 2304}))}, {{"num_heads", int_attr(12)}, {"qkv_hidden_sizes", ints_attr({768, 768, -1})}}),
       "op `Attention`: qkv_hidden_sizes must not be negative, got -1"},
      {ms("MultiHeadAttention", {r4, r3, r3}, {{"num_heads", int_attr(8)}}),
       "op `MultiHeadAttention`: query must be rank 3 `(batch, sequence, hidden)`; packed-QKV layouts are unsupported (got rank 4)"},
      {ms("MultiHeadAttention", {r3, r3, r4}, {{"num_heads", int_attr(8)}}),
       "op `MultiHeadAttention`: key and value must both be rank 3 `(batch, kv_sequence, hidden)` or rank 4 "
       "`(batch, num_heads, kv_sequence, head_size)` (got key=3, value=4)"},
      {ms("MultiHeadAttention", {r3, r3, r3}), "op `MultiHeadAttention`: missing required `num_heads` attribute"},
      {ms("FusedAttention", {r4, f32(consts({2, 8, 7, 64})), f32(consts({2, 8, 7, 64}))}, {{"k_transposed", int_attr(1)}}),
       "op `FusedAttention`: contraction mismatch: 64 vs 7"},
      {ms("FusedAttention", {f32({}), r4, r4}), "op `FusedAttention`: operands must have rank ≥ 1"},
  };
  for (const auto& k : cases) {
    const HandlerRun r = run_handler(k.node);
    EXPECT_EQ(r.error_text(), k.error);
    for (size_t i = 0; i < r.outputs.size(); ++i) EXPECT_FALSE(r.type(i)) << k.error;
  }
}

}  // namespace
}  // namespace dovra::shape_inference::testing
