// RotaryEmbedding through its kernel: the rotation formulas (interleaved and
// half-split, a partial rotary dimension, positions from the ids or from the
// token index), the refusals with their texts, an output sharing X's
// memory, and the vector body against the scalar one bit for bit.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "../kernel_test_tensors.hpp"
#include "attention_test_support.hpp"
#include "dovra-ep-cpu/kernels/rotary/rotary.hpp"
#include "dovra-ep-cpu/ops/rotary_embedding.hpp"

namespace dovra::ep_cpu {
namespace {

using namespace kernel_test;
using attention_test::random_values;
using Attr = ir::AttributeValue;
using Attrs = std::map<std::string, Attr>;

RotaryEmbeddingKernel kernel(Attrs attrs, bool com_microsoft = false) {
  ir::Node n;
  n.op_type = "RotaryEmbedding";
  n.attributes = std::move(attrs);
  return RotaryEmbeddingKernel::create(n, com_microsoft);
}

std::string outcome(const RotaryEmbeddingKernel& k, const std::vector<T>& in, T& result) {
  std::vector<const T*> ptrs;
  for (const T& t : in) ptrs.push_back(&t);
  auto r = run(k, ptrs, {&result});
  return r.is_ok() ? "<ok>" : r.error().display();
}

// The formulas written out: head rows of D values, pairs chosen by layout.
std::vector<float> expected_rotation(const std::vector<float>& x, uint64_t rows, uint64_t d, uint64_t half,
                                     bool interleaved, const std::vector<float>& cos,
                                     const std::vector<float>& sin, const std::vector<uint64_t>& row_token) {
  std::vector<float> y = x;
  for (uint64_t r = 0; r < rows; ++r)
    for (uint64_t i = 0; i < half; ++i) {
      const uint64_t a = r * d + (interleaved ? 2 * i : i), b = r * d + (interleaved ? 2 * i + 1 : half + i);
      const float c = cos[row_token[r] * half + i], s = sin[row_token[r] * half + i];
      const float p0 = x[a] * c, p1 = x[b] * s, p2 = x[a] * s, p3 = x[b] * c;
      y[a] = p0 - p1;
      y[b] = p2 + p3;
    }
  return y;
}

TEST(RotaryEmbedding, ThreeDimensionalTokensUseTheirOwnCacheRows) {
  // [B=2, S=3, 2 heads x 8], rotary dim 6 of 8: the last two of each head stay.
  for (bool interleaved : {false, true}) {
    SCOPED_TRACE(interleaved);
    auto k = kernel({{"num_heads", Attr{int64_t{2}}}, {"rotary_embedding_dim", Attr{int64_t{6}}},
                     {"interleaved", Attr{int64_t{interleaved}}}});
    const std::vector<float> x = random_values(2 * 3 * 16, 1), cos = random_values(2 * 3 * 3, 2),
                             sin = random_values(2 * 3 * 3, 3);
    T y = out(DT::Float32, {2, 3, 16});
    ASSERT_EQ(outcome(k, {f32({2, 3, 16}, x), f32({2, 3, 3}, cos), f32({2, 3, 3}, sin)}, y), "<ok>");
    std::vector<uint64_t> token;
    for (uint64_t t = 0; t < 6; ++t) token.insert(token.end(), {t, t});  // two heads per token
    EXPECT_EQ(values<float>(y), expected_rotation(x, 12, 8, 3, interleaved, cos, sin, token));
  }
}

TEST(RotaryEmbedding, FourDimensionalPlanesWithPositionIdsInBothInputOrders) {
  // [B=2, H=3, S=2, D=4] with positions per (b, s); num_heads is not read.
  const std::vector<float> x = random_values(2 * 3 * 2 * 4, 4), cos = random_values(5 * 2, 5),
                           sin = random_values(5 * 2, 6);
  const std::vector<int64_t> ids{4, 0, 2, 3};
  std::vector<uint64_t> token;
  for (uint64_t b = 0; b < 2; ++b)
    for (uint64_t h = 0; h < 3; ++h)
      for (uint64_t s = 0; s < 2; ++s) token.push_back(static_cast<uint64_t>(ids[b * 2 + s]));
  const std::vector<float> want = expected_rotation(x, 12, 4, 2, false, cos, sin, token);
  T a = out(DT::Float32, {2, 3, 2, 4}), b = out(DT::Float32, {2, 3, 2, 4});
  const T xt = f32({2, 3, 2, 4}, x), ct = f32({5, 2}, cos), st = f32({5, 2}, sin), it = i64({2, 2}, ids);
  ASSERT_EQ(outcome(kernel({}), {xt, ct, st, it}, a), "<ok>");
  ASSERT_EQ(outcome(kernel({{"num_heads", Attr{int64_t{7}}}}, true), {xt, it, ct, st}, b), "<ok>");
  EXPECT_EQ(values<float>(a), want);
  EXPECT_EQ(values<float>(b), want);
}

TEST(RotaryEmbedding, RefusalsAndTheirTexts) {
  const T x3 = f32({1, 2, 8}, random_values(16, 7)), c3 = f32({1, 2, 4}, random_values(8, 8));
  const T c2 = f32({3, 4}, random_values(12, 9));
  struct Case {
    Attrs attrs;
    bool msft;
    std::vector<T> in;
    std::string text;
  };
  const Attrs one_head{{"num_heads", Attr{int64_t{1}}}};
  const std::vector<Case> cases{
      {{}, false, {x3, c3, c3}, "RotaryEmbedding: num_heads must be set for a 3D input"},
      {{{"num_heads", Attr{int64_t{3}}}}, false, {x3, c3, c3}, "RotaryEmbedding: hidden 8 not divisible by num_heads 3"},
      {{}, false, {f32({8}, random_values(8, 1)), c3, c3}, "RotaryEmbedding: X must be rank 3 or 4, got rank 1"},
      {{{"num_heads", Attr{int64_t{1}}}, {"rotary_embedding_dim", Attr{int64_t{5}}}}, false, {x3, c3, c3},
       "RotaryEmbedding: rotary_embedding_dim 5 invalid for head_size 8"},
      {{{"num_heads", Attr{int64_t{1}}}, {"rotary_embedding_dim", Attr{int64_t{10}}}}, false, {x3, c3, c3},
       "RotaryEmbedding: rotary_embedding_dim 10 invalid for head_size 8"},
      {one_head, true, {x3, c2, c2}, "RotaryEmbedding (com.microsoft): expected 4 inputs (X, position_ids, cos_cache, sin_cache)"},
      {one_head, false, {x3, c2, c2},
       "RotaryEmbedding: cos_cache/sin_cache shapes must match the resolved rotary dimension 8; got cos=[3, 4], sin=[3, 4]"},
      {one_head, false, {x3, f32({1, 2, 4}, random_values(8, 1)), f32({1, 2, 3}, random_values(6, 1))},
       "RotaryEmbedding: cos_cache/sin_cache shapes must match the resolved rotary dimension 8; got cos=[1, 2, 4], sin=[1, 2, 3]"},
      {one_head, false, {x3, c3, c3, i64({2}, {0, 1})},
       "RotaryEmbedding: with position_ids, cos_cache/sin_cache must be rank 2 [max_position,4], got [1, 2, 4]"},
      {one_head, false, {x3, c2, c2, i64({1}, {0})},
       "RotaryEmbedding: position_ids has 1 elements, expected 2 ([batch=1, seq=2]); shape [1]"},
      {one_head, false, {x3, c2, c2, i64({1, 2}, {0, -1})}, "RotaryEmbedding: negative position id"},
      {one_head, false, {x3, c2, c2, i64({1, 2}, {0, 3})},
       "RotaryEmbedding: position 3 exceeds cos/sin cache extent (row width 4)"},
      {one_head, false, {x3, c2, c2, i64({1, 2}, {0, int64_t{1} << 62})},
       "RotaryEmbedding: position 4611686018427387904 exceeds cos/sin cache extent"},
      {one_head, false, {x3, c3}, "RotaryEmbedding: expected 3..=4 inputs, got 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    T y = out(DT::Float32, {1, 2, 8});
    const std::vector<uint8_t> before = y.bytes;
    EXPECT_EQ(outcome(kernel(c.attrs, c.msft), c.in, y), "kernel execution failed: " + c.text);
    EXPECT_EQ(y.bytes, before) << "an output was written before the refusal";
  }
}

TEST(RotaryEmbedding, AcceptedEdges) {
  // An empty X runs even with caches of the wrong shape.
  T empty = out(DT::Float32, {0, 2, 8});
  EXPECT_EQ(outcome(kernel({{"num_heads", Attr{int64_t{2}}}}), {f32({0, 2, 8}, {}), f32({7}, std::vector<float>(7, 1.0f)), f32({7}, std::vector<float>(7, 0.0f))}, empty),
            "<ok>");
  // position_ids [1] for one token.
  T one = out(DT::Float32, {1, 1, 4});
  EXPECT_EQ(outcome(kernel({{"num_heads", Attr{int64_t{1}}}}),
                    {f32({1, 1, 4}, {1, 2, 3, 4}), f32({3, 2}, {1, 1, 1, 1, 0, 0}), f32({3, 2}, {0, 0, 0, 0, 1, 1}),
                     i64({1}, {2})},
                    one),
            "<ok>");
  // Position 2: cos 0, sin 1 turns (x0, x2) to (-x2, x0).
  EXPECT_EQ(values<float>(one), (std::vector<float>{-3, -4, 1, 2}));
}

TEST(RotaryEmbedding, HalfPrecisionInAndOut) {
  // Float16 X into a Float32 output: the widened values rotated.
  const std::vector<uint16_t> halves{0x3C00, 0x4000, 0x4200, 0x4400};  // 1, 2, 3, 4
  T y = out(DT::Float32, {1, 1, 4});
  ASSERT_EQ(outcome(kernel({{"num_heads", Attr{int64_t{1}}}}),
                    {make(DT::Float16, {1, 1, 4}, halves), f32({1, 1, 2}, {0, 0}), f32({1, 1, 2}, {1, 1})}, y),
            "<ok>");
  EXPECT_EQ(values<float>(y), (std::vector<float>{-3, -4, 1, 2}));
}

TEST(RotaryEmbedding, AnOutputSharingXGivesTheSeparateResult) {
  auto k = kernel({{"num_heads", Attr{int64_t{2}}}});
  const std::vector<float> x = random_values(3 * 4 * 16, 11), cos = random_values(3 * 4 * 4, 12),
                           sin = random_values(3 * 4 * 4, 13);
  T separate = out(DT::Float32, {3, 4, 16});
  ASSERT_EQ(outcome(k, {f32({3, 4, 16}, x), f32({3, 4, 4}, cos), f32({3, 4, 4}, sin)}, separate), "<ok>");
  T shared = f32({3, 4, 16}, x);
  const T c = f32({3, 4, 4}, cos), s = f32({3, 4, 4}, sin);
  std::vector<ep::TensorView> in{view(shared), view(c), view(s)};
  std::vector<ep::TensorViewMut> o{view_mut(shared)};
  ASSERT_TRUE(k.execute(in, o).is_ok());
  EXPECT_EQ(shared.bytes, separate.bytes);
}

TEST(RotaryEmbedding, VectorBodyGivesTheScalarBits) {
  // Rows longer than one vector block, with a scalar tail, both layouts.
  for (uint64_t half : {3u, 8u, 13u, 32u})
    for (bool interleaved : {false, true}) {
      const uint64_t d = 2 * half + 2;
      const std::vector<float> x = random_values(d, 20 + half), c = random_values(half, 21), s = random_values(half, 22);
      std::vector<std::vector<float>> results;
      for (const RotaryVariant& v : rotary_variants()) {
        if (v.tier > support::isa_tier()) continue;
        std::vector<float> y(d, -7.0f);
        v.rotate({x.data(), y.data(), c.data(), s.data(), half, d, interleaved});
        results.push_back(y);
      }
      for (const auto& r : results) EXPECT_EQ(0, std::memcmp(r.data(), results[0].data(), d * 4)) << half;
    }
}

}  // namespace
}  // namespace dovra::ep_cpu
