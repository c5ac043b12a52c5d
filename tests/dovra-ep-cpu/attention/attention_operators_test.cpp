// Attention (opsets 23 and 24), MultiHeadAttention and Attention of
// com.microsoft through their kernels: attribute refusals at creation and
// at admission, input refusals with their texts (nothing written before
// them), masks of a wrong shape, and the contrib key mask kinds. Numerics
// are compared with onnxruntime in tests/python/test_attention_operators.py.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "../kernel_test_tensors.hpp"
#include "attention_test_support.hpp"
#include "dovra-ep-cpu/cpu_provider.hpp"
#include "dovra-ep-cpu/kernels/attention_layout/attention_key_mask.hpp"
#include "dovra-ep-cpu/ops/attention_ops.hpp"

namespace dovra::ep_cpu {
namespace {

using namespace kernel_test;
using attention_test::random_values;
using Attr = ir::AttributeValue;
using Attrs = std::map<std::string, Attr>;

T rnd(std::vector<uint64_t> dims, uint32_t seed) {
  uint64_t n = 1;
  for (uint64_t d : dims) n *= d;
  return f32(std::move(dims), random_values(n, seed));
}

T mask_of(std::vector<uint64_t> dims) {
  uint64_t n = 1;
  for (uint64_t d : dims) n *= d;
  return boolean(std::move(dims), std::vector<uint8_t>(n, 1));
}

ep::EpResult<std::unique_ptr<ep::Kernel>> create(const std::string& op, const std::string& domain, uint64_t opset,
                                                 const Attrs& attrs, std::string name = "n") {
  static auto provider = [] {
    auto p = cpu_provider_new();
    EXPECT_TRUE(p->initialize({}));
    return p;
  }();
  ir::Node node;
  node.name = std::move(name);
  node.op_type = op;
  node.domain = domain;
  node.attributes = attrs;
  return provider->create_kernel(node, {}, opset);
}

std::string creation_error(const std::string& op, const std::string& domain, uint64_t opset, const Attrs& attrs) {
  auto k = create(op, domain, opset, attrs);
  return k.is_ok() ? "<ok>" : k.error().display();
}

// Runs the kernel with outputs of the given dims; "<ok>" or the error text,
// and whether any output byte changed.
struct Outcome {
  std::string text;
  bool wrote = false;
};

Outcome outcome(const ep::Kernel& k, const std::vector<T>& in, const std::vector<std::vector<uint64_t>>& outs) {
  std::vector<const T*> ptrs;
  for (const T& t : in) ptrs.push_back(&t);
  std::vector<T> o;
  for (const auto& d : outs) o.push_back(out(DT::Float32, d));
  std::vector<T*> optr;
  for (T& t : o) optr.push_back(&t);
  auto r = run(k, ptrs, optr);
  Outcome res{r.is_ok() ? "<ok>" : r.error().display()};
  for (const T& t : o)
    for (uint8_t b : t.bytes) res.wrote = res.wrote || b != 0xAB;
  return res;
}

TEST(AttentionOperators, AttributeRefusalsAtCreation) {
  const Attrs heads{{"num_heads", Attr{int64_t{2}}}};
  struct Case {
    std::string op, domain;
    uint64_t opset;
    Attrs attrs;
    std::string text;
  };
  const std::vector<Case> cases{
      {"Attention", "", 23, {{"qk_matmul_output_mode", Attr{int64_t{4}}}},
       "Attention: qk_matmul_output_mode 4 is not supported (only 0, 1, 2, 3 are implemented)"},
      {"Attention", "", 24, {{"qk_matmul_output_mode", Attr{int64_t{-1}}}},
       "Attention: qk_matmul_output_mode 18446744073709551615 is not supported (only 0, 1, 2, 3 are implemented)"},
      {"Attention", "", 25, {{"left_window_size", Attr{int64_t{2}}}},
       "Attention: `left_window_size` (sliding-window attention) is not supported"},
      {"Attention", "", 24, {{"right_window_size", Attr{int64_t{-1}}}}, ""},
      {"MultiHeadAttention", "com.microsoft", 1, {}, "MultiHeadAttention: missing required `num_heads` attribute"},
      {"MultiHeadAttention", "com.microsoft", 1, {{"num_heads", Attr{2.0f}}},
       "MultiHeadAttention: missing required `num_heads` attribute"},
      {"MultiHeadAttention", "com.microsoft", 1, {{"num_heads", Attr{int64_t{0}}}},
       "MultiHeadAttention: num_heads must be > 0, got 0"},
      {"Attention", "com.microsoft", 1, {{"num_heads", Attr{2.0f}}}, "Attention: missing required `num_heads` attribute"},
      {"Attention", "com.microsoft", 1, {{"num_heads", Attr{int64_t{-3}}}}, "Attention: num_heads must be > 0, got -3"},
      {"Attention", "com.microsoft", 1, {{"num_heads", Attr{int64_t{2}}}, {"do_rotary", Attr{int64_t{1}}}},
       "Attention: `do_rotary` is not supported (fuse MHA + RotaryEmbedding instead)"},
      {"Attention", "com.microsoft", 1, {{"num_heads", Attr{int64_t{2}}}, {"do_rotary", Attr{int64_t{0}}}}, ""},
      {"Attention", "com.microsoft", 1,
       {{"num_heads", Attr{int64_t{2}}}, {"past_present_share_buffer", Attr{int64_t{1}}}},
       "Attention: `past_present_share_buffer` (DecoderMaskedMHA buffer sharing) is not supported"},
      {"Attention", "com.microsoft", 1,
       {{"num_heads", Attr{int64_t{2}}}, {"qkv_hidden_sizes", Attr{std::vector<int64_t>{64, 64}}}},
       "Attention: qkv_hidden_sizes must have 3 elements, got 2"},
      {"Attention", "com.microsoft", 1,
       {{"num_heads", Attr{int64_t{2}}}, {"qkv_hidden_sizes", Attr{std::vector<int64_t>{64, 0, 64}}}},
       "Attention: qkv_hidden_sizes element 0 must be > 0 and divisible by num_heads 2"},
      {"Attention", "com.microsoft", 1,
       {{"num_heads", Attr{int64_t{2}}}, {"qkv_hidden_sizes", Attr{std::vector<int64_t>{64, 32, 64}}}},
       "Attention: qkv_hidden_sizes[0] (q_hidden) must equal qkv_hidden_sizes[1] (k_hidden)"},
      {"Attention", "com.microsoft", 1,
       {{"num_heads", Attr{int64_t{2}}}, {"qkv_hidden_sizes", Attr{std::vector<int64_t>{64, 64, 32}}}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + " " + c.text);
    const std::string want = c.text.empty() ? "<ok>" : "kernel execution failed: " + c.text;
    EXPECT_EQ(creation_error(c.op, c.domain, c.opset, c.attrs), want);
    ir::Node node;
    node.op_type = c.op;
    node.domain = c.domain;
    node.attributes = c.attrs;
    std::optional<std::string> admitted;
    if (c.op == "MultiHeadAttention") admitted = admit_by_factory<create_multi_head_attention>({node, c.opset});
    else if (c.domain.empty()) admitted = admit_attention({node, c.opset});
    else admitted = admit_by_factory<create_contrib_attention>({node, c.opset});
    EXPECT_EQ(admitted.value_or("<ok>"), want);
  }
}

TEST(AttentionOperators, StandardAttentionInputRefusals) {
  auto k23 = create("Attention", "", 23, {}, "attn0").value();
  auto k24 = create("Attention", "", 24, {}, "attn0").value();
  auto k3d = create("Attention", "", 24, {{"q_num_heads", Attr{int64_t{6}}}, {"kv_num_heads", Attr{int64_t{4}}}}).value();
  const T q = rnd({1, 2, 3, 4}, 1), kv = rnd({1, 2, 5, 4}, 2);
  const std::vector<std::vector<uint64_t>> o{{1, 2, 3, 4}};
  struct Case {
    const ep::Kernel* k;
    std::vector<T> in;
    std::string text;
  };
  const std::vector<Case> cases{
      {k24.get(), {q, kv}, "Attention: expected 3..=7 inputs, got 2"},
      {k24.get(), {rnd({1, 3, 8}, 1), kv, kv},
       "Attention: 3D Q input requires the corresponding q_num_heads/kv_num_heads attribute"},
      {k24.get(), {rnd({2, 3}, 1), kv, kv}, "Attention: Q must be rank 3 or 4, got rank 2"},
      {k3d.get(), {rnd({1, 3, 24}, 1), rnd({1, 5, 16}, 2), rnd({1, 5, 16}, 3)},
       "Attention: q_num_heads 6 must be a positive multiple of kv_num_heads 4 (MHA/GQA/MQA)"},
      {k24.get(), {q, kv, kv, absent(), rnd({1, 2, 1, 4}, 4)},
       "Attention: past_key and past_value must be provided together"},
      {k23.get(), {q, kv, kv, absent(), absent(), absent(), i64({1}, {5})},
       "Attention: the optional `nonpad_kv_seqlen` input was added in opset 24 and is not valid for opset 23"},
      {k24.get(), {q, kv, kv, absent(), rnd({1, 2, 1, 4}, 4), rnd({1, 2, 1, 4}, 5), i64({1}, {5})},
       "Attention: `nonpad_kv_seqlen` must not be used together with past_key/past_value (external vs. in-op KV "
       "cache)"},
      {k24.get(), {q, kv, kv, absent(), absent(), absent(), i64({2}, {5, 5})},
       "Attention: nonpad_kv_seqlen length 2 must equal batch_size 1"},
      {k24.get(), {q, kv, kv, absent(), rnd({1, 2, 1, 3}, 4), rnd({1, 2, 1, 4}, 5)},
       "Attention: past_key dims (b=1,h=2,d=3) incompatible with current (b=1,h=2,d=4)"},
      {k24.get(), {q, rnd({1, 2, 5, 3}, 2), kv}, "Attention: Q head_size 4 != K head_size 3"},
      {k24.get(), {q, kv, rnd({1, 2, 6, 4}, 2)}, "Attention: present_key seq 5 != present_value seq 6"},
      {k24.get(), {q, kv, kv, i64({3, 5}, std::vector<int64_t>(15, 0))},
       "Attention: attn_mask dtype Int64 not supported (expected bool or floating-point)"},
      // Masks that do not broadcast to (B, Hq, Sq, T) would index outside
      // their data.
      {k24.get(), {q, kv, kv, rnd({3, 3, 5}, 6)},
       "Attention: node 'attn0': attn_mask shape [3, 3, 5] does not broadcast to (batch=1, q_num_heads=2, "
       "q_seq=3, total_seq=5): each dimension must be 1 or its extent, and the last no longer than total_seq"},
      {k24.get(), {q, kv, kv, mask_of({4, 5})},
       "Attention: node 'attn0': attn_mask shape [4, 5] does not broadcast to (batch=1, q_num_heads=2, "
       "q_seq=3, total_seq=5): each dimension must be 1 or its extent, and the last no longer than total_seq"},
      {k24.get(), {q, kv, kv, rnd({3, 6}, 6)},
       "Attention: node 'attn0': attn_mask shape [3, 6] does not broadcast to (batch=1, q_num_heads=2, "
       "q_seq=3, total_seq=5): each dimension must be 1 or its extent, and the last no longer than total_seq"},
      {k24.get(), {q, kv, kv, rnd({1, 1, 1, 3, 5}, 6)},
       "Attention: node 'attn0': attn_mask must have at most 4 dimensions, got shape [1, 1, 1, 3, 5]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Outcome r = outcome(*c.k, c.in, o);
    EXPECT_EQ(r.text, "kernel execution failed: " + c.text);
    EXPECT_FALSE(r.wrote);
  }
  // Accepted mask shapes: broadcast dims, and a last dim shorter than T.
  for (std::vector<uint64_t> dims : {std::vector<uint64_t>{3, 5}, {1, 2, 3, 5}, {2, 1, 5}, {3, 2}, {1}, {}}) {
    SCOPED_TRACE(dims.size());
    EXPECT_EQ(outcome(*k24, {q, kv, kv, rnd(dims, 7)}, o).text, "<ok>");
  }
}

TEST(AttentionOperators, MultiHeadAttentionInputRefusals) {
  auto k = create("MultiHeadAttention", "com.microsoft", 1, {{"num_heads", Attr{int64_t{2}}}}).value();
  const T q = rnd({1, 3, 8}, 1), kv = rnd({1, 4, 8}, 2);
  const std::vector<std::vector<uint64_t>> o{{1, 3, 8}};
  const std::vector<std::pair<std::vector<T>, std::string>> cases{
      {{q, kv}, "MultiHeadAttention: expected 3..=10 inputs, got 2"},
      {{q, kv, kv, absent(), absent(), absent(), absent(), absent(), i32({1}, {2})},
       "MultiHeadAttention: the `past_sequence_length` input (DecoderMaskedMHA) is not supported"},
      {{q, kv, kv, absent(), absent(), absent(), absent(), absent(), absent(), i32({1}, {2})},
       "MultiHeadAttention: the `cache_indirection` input (DecoderMaskedMHA) is not supported"},
      {{rnd({1, 3, 2, 8}, 1), kv, kv},
       "MultiHeadAttention: query must be rank 3 (B, S, hidden); packed-QKV layouts (rank 4) are unsupported"},
      {{q, absent(), kv}, "MultiHeadAttention: separate key and value inputs are required (packed QKV/KV is unsupported)"},
      {{q, kv, rnd({1, 2, 4, 4}, 3)},
       "MultiHeadAttention: key and value must both be rank 3 (B, L, hidden) or rank 4 (B, N, L, head_size), got "
       "key rank 3, value rank 4"},
      {{i64({1, 3, 8}, std::vector<int64_t>(24, 1)), kv, kv},
       "MultiHeadAttention: query dtype Int64 not supported (f32 kernel)"},
      {{rnd({1, 3, 7}, 1), kv, kv}, "MultiHeadAttention: query hidden 7 not divisible by num_heads 2"},
      {{q, kv, kv, rnd({23}, 4)}, "MultiHeadAttention: bias length 23 must equal 2*hidden + v_hidden = 24"},
      {{q, rnd({1, 4, 6}, 2), kv, rnd({24}, 4)}, "MultiHeadAttention: key head_size 3 != query head_size 4"},
      {{q, rnd({1, 3, 4, 4}, 2), rnd({1, 3, 4, 4}, 3)},
       "MultiHeadAttention: rank-4 key dim 1 (3) must equal num_heads (2)"},
      {{q, kv, kv, absent(), absent(), absent(), rnd({1, 2, 2, 4}, 5)},
       "MultiHeadAttention: past_key and past_value must be provided together"},
      {{q, kv, kv, absent(), absent(), absent(), rnd({1, 2, 2, 4}, 5), rnd({2, 2, 2, 4}, 6)},
       "MultiHeadAttention: past_value dims (b=2,h=2,d=4) incompatible with current (b=1,h=2,d=4)"},
      {{q, kv, kv, absent(), i64({2}, {1, 2})},
       "MultiHeadAttention: unsupported key_padding_mask shape [2] for batch=1, q_seq=3, total_seq=4 (expected "
       "(B,), (3B+2), (B, T) or (B, S, T))"},
      {{q, kv, kv, absent(), f32({1}, {2})}, "invalid tensor view: index tensor must be Int64 or Int32, got Float32"},
      {{q, kv, kv, absent(), absent(), rnd({1, 2, 3}, 7)},
       "MultiHeadAttention: attention_bias must be rank 4 (B|1, N|1, S, T), got rank 3"},
      {{q, kv, kv, absent(), absent(), rnd({1, 3, 3, 4}, 7)},
       "MultiHeadAttention: attention_bias shape [1, 3, 3, 4] incompatible with (B|1=1, N|1=2, S=3, T=4)"},
  };
  for (const auto& [in, text] : cases) {
    SCOPED_TRACE(text);
    Outcome r = outcome(*k, in, o);
    EXPECT_EQ(r.text, text.starts_with("invalid") ? text : "kernel execution failed: " + text);
    EXPECT_FALSE(r.wrote);
  }
}

TEST(AttentionOperators, ContribAttentionInputRefusals) {
  auto k = create("Attention", "com.microsoft", 1, {{"num_heads", Attr{int64_t{2}}}}).value();
  auto asym = create("Attention", "com.microsoft", 1,
                     {{"num_heads", Attr{int64_t{2}}}, {"qkv_hidden_sizes", Attr{std::vector<int64_t>{4, 4, 8}}}})
                  .value();
  const T x = rnd({2, 3, 4}, 1), w = rnd({4, 12}, 2), b = rnd({12}, 3);
  const std::vector<std::vector<uint64_t>> o{{2, 3, 4}}, o2{{2, 3, 8}, {2, 2, 2, 3, 2}};
  struct Case {
    const ep::Kernel* k;
    std::vector<T> in;
    std::string text;
    std::vector<std::vector<uint64_t>> outs;
  };
  const std::vector<Case> cases{
      {k.get(), {x, w, b, absent(), absent(), absent(), i32({1}, {0})},
       "Attention: the `past_sequence_length` input (past_present_share_buffer) is not supported", o},
      {k.get(), {rnd({2, 12}, 1), w, b}, "Attention: input must be rank 3 (B, S, input_hidden), got rank 2", o},
      {k.get(), {x, rnd({4, 12, 1}, 2), b},
       "Attention: weights must be a present rank-2 tensor (input_hidden, q_hidden + k_hidden + v_hidden)", o},
      {k.get(), {x, i64({4, 12}, std::vector<int64_t>(48, 0)), b}, "Attention: weights dtype Int64 not supported (f32 kernel)", o},
      {k.get(), {x, rnd({5, 12}, 2), b}, "Attention: weights dim 0 (5) must equal input hidden size 4", o},
      {k.get(), {x, rnd({4, 13}, 2), b},
       "Attention: weights dim 1 (13) is not divisible by 3; supply qkv_hidden_sizes for asymmetric Q/K/V", o},
      {asym.get(), {x, w, b}, "Attention: qkv_hidden_sizes sum (16) must equal weights dim 1 (12)", o},
      {k.get(), {x, rnd({4, 9}, 2), rnd({9}, 3)}, "Attention: q_hidden 3 and v_hidden 3 must both be divisible by num_heads 2", o},
      {k.get(), {x, w}, "Attention: the projection `bias` input is required", o},
      {k.get(), {x, w, rnd({11}, 3)}, "Attention: bias length 11 must equal weights dim 1 (12)", o},
      {k.get(), {x, w, b, absent(), rnd({2, 2, 2, 1, 2}, 4), rnd({2, 2, 3, 4}, 5)},
       "Attention: `past` and `attention_bias` cannot both be provided", o},
      {asym.get(), {x, rnd({4, 16}, 2), rnd({16}, 3), absent(), rnd({2, 2, 2, 1, 2}, 4)},
       "Attention: `past` state requires q_hidden == v_hidden", {{2, 3, 8}}},
      // A present state has no place for values of another head size.
      {asym.get(), {x, rnd({4, 16}, 2), rnd({16}, 3)},
       "Attention: a `present` output requires q_hidden == v_hidden (got q_hidden 4, v_hidden 8)", o2},
      {k.get(), {x, w, b, absent(), rnd({2, 2, 1, 2}, 4)},
       "Attention: past must be rank 5 (2, B, N, P, H), got shape [2, 2, 1, 2]", o},
      {k.get(), {x, w, b, absent(), rnd({2, 2, 2, 1, 3}, 4)},
       "Attention: past shape (2, 2, 2, 1, 3) incompatible with (2, B=2, N=2, P, H=2)", o},
      {k.get(), {x, w, b, i32({2, 4}, std::vector<int32_t>(8, 1))},
       "Attention: unsupported mask_index shape [2, 4] for batch=2, q_seq=3, total_seq=3 (expected (B,), (2B), "
       "(3B+2), (B, T) or (B, S, T); 4D Megatron masks are not supported on CPU)", o},
      {k.get(), {x, w, b, f32({2}, {1, 2})}, "<view>", o},
      {k.get(), {x, w, b, absent(), absent(), rnd({2, 2, 3, 2}, 5)},
       "Attention: attention_bias shape [2, 2, 3, 2] incompatible with (B|1=2, N|1=2, S=3, T=3)", o},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Outcome r = outcome(*c.k, c.in, c.outs);
    const std::string want = c.text == "<view>" ? "invalid tensor view: index tensor must be Int64 or Int32, got Float32"
                                                : "kernel execution failed: " + c.text;
    EXPECT_EQ(r.text, want);
    EXPECT_FALSE(r.wrote);
  }
  // Without a present output the asymmetric sizes run: Dv = 4.
  EXPECT_EQ(outcome(*asym, {x, rnd({4, 16}, 2), rnd({16}, 3)}, {{2, 3, 8}}).text, "<ok>");
}

TEST(AttentionOperators, ContribKeyMaskKinds) {
  using K = KeyMaskData::Kind;
  // B = 2, S = 2, T = 4; rows (b, i) list the visible keys.
  struct Case {
    K kind;
    std::vector<int64_t> values;
    std::vector<std::vector<int>> visible;  // [b * 2 + i] -> keys
  };
  const std::vector<Case> cases{
      {K::None, {}, {{0, 1, 2, 3}, {0, 1, 2, 3}, {0, 1, 2, 3}, {0, 1, 2, 3}}},
      {K::Dense2d, {1, 0, 1, 0, 0, 0, 0, 2}, {{0, 2}, {0, 2}, {3}, {3}}},
      {K::Dense3d, {1, 1, 0, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}, {{0, 1}, {2, 3}, {0}, {}}},
      {K::Ends, {-1, 9}, {{}, {}, {0, 1, 2, 3}, {0, 1, 2, 3}}},
      {K::StartsEnds, {3, 2, 1, 2}, {{1, 2}, {1, 2}, {}, {}}},
  };
  for (const Case& c : cases) {
    KeyMaskData d{c.kind, c.values, 2};
    AttentionKeyMask m(d, 2, 4, -100.0f);
    EXPECT_EQ(m.masks_nothing(), c.kind == K::None);
    EXPECT_EQ(m.is_empty(), c.kind == K::None);
    for (uint64_t row = 0; row < 4; ++row)
      for (uint64_t j = 0; j < 4; ++j) {
        const bool shown = std::find(c.visible[row].begin(), c.visible[row].end(), static_cast<int>(j)) !=
                           c.visible[row].end();
        EXPECT_EQ(m.mask_value(row / 2, row % 2, j), shown ? 0.0f : -100.0f)
            << static_cast<int>(c.kind) << " row " << row << " key " << j;
      }
  }
}

}  // namespace
}  // namespace dovra::ep_cpu
