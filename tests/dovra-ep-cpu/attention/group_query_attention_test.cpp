// GroupQueryAttention through its kernel: the attribute and input refusals
// with their texts (and the compile-time form), the four present-cache
// strategies reached by laying out past and present, the three attention
// paths forced in turn, the path choice, and the cache's row layout.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "../kernel_test_tensors.hpp"
#include "attention_test_support.hpp"
#include "dovra-ep-cpu/cpu_provider.hpp"
#include "dovra-ep-cpu/kernels/convert/convert.hpp"
#include "dovra-ep-cpu/ops/group_query_attention.hpp"
#include "dovra-support/cpu_features.hpp"

namespace dovra::ep_cpu {
namespace {

using namespace kernel_test;
using attention_test::random_values;
using Attr = ir::AttributeValue;
using Attrs = std::map<std::string, Attr>;

constexpr float kInf = std::numeric_limits<float>::infinity();

ir::Node gqa_node(Attrs attrs, size_t outputs = 3) {
  ir::Node n;
  n.op_type = "GroupQueryAttention";
  n.domain = "com.microsoft";
  n.attributes = {{"num_heads", Attr{int64_t{4}}}, {"kv_num_heads", Attr{int64_t{2}}}};
  for (auto& [k, v] : attrs) n.attributes[k] = v;
  n.outputs.resize(outputs);
  return n;
}

T half_of(const T& t, DT type) {
  std::vector<float> v = values<float>(t);
  std::vector<uint16_t> bits(v.size());
  if (type == DT::Float16) f32_slice_to_f16(v, bits);
  else f32_slice_to_bf16(v, bits);
  return make(type, t.dims, bits);
}

T widened(const T& t) {
  std::vector<uint16_t> bits = values<uint16_t>(t);
  std::vector<float> v(bits.size());
  if (t.dtype == DT::Float16) f16_slice_to_f32(bits, v);
  else bf16_slice_to_f32(bits, v);
  return f32(t.dims, v);
}

// One problem's inputs: B batch rows, S query and Skv new key rows, N = 4
// query heads over Nk = 2 KV heads of D values, a past of P rows.
struct Problem {
  uint64_t b = 1, s = 1, skv = 1, d = 8, p = 0;
  std::vector<int32_t> seqlens;  // t_b - 1
  bool sink = false;
  uint32_t seed = 1;

  uint64_t total() const {
    int32_t m = 0;
    for (int32_t v : seqlens) m = std::max(m, v + 1);
    return static_cast<uint64_t>(m);
  }
  uint64_t present_len() const { return std::max(p, total()); }

  std::vector<T> inputs() const {
    std::vector<T> in{f32({b, s, 4 * d}, random_values(b * s * 4 * d, seed)),
                      f32({b, skv, 2 * d}, random_values(b * skv * 2 * d, seed + 1)),
                      f32({b, skv, 2 * d}, random_values(b * skv * 2 * d, seed + 2)),
                      f32({b, 2, p, d}, random_values(b * 2 * p * d, seed + 3)),
                      f32({b, 2, p, d}, random_values(b * 2 * p * d, seed + 4)),
                      i32({b}, seqlens),
                      i32({}, {static_cast<int32_t>(total())})};
    if (sink) {
      for (int i = 0; i < 4; ++i) in.push_back(absent());
      in.push_back(f32({4}, {0.5f, -1.0f, 2.0f, 0.0f}));
    }
    return in;
  }
  std::vector<uint64_t> out_dims() const { return {b, s, 4 * d}; }
  std::vector<uint64_t> present_dims() const { return {b, 2, present_len(), d}; }
};

std::unique_ptr<GroupQueryAttentionKernel> kernel(Attrs attrs = {}) {
  auto k = GroupQueryAttentionKernel::from_attributes(gqa_node(std::move(attrs)));
  EXPECT_TRUE(k.is_ok()) << (k.is_ok() ? "" : k.error().display());
  return std::make_unique<GroupQueryAttentionKernel>(std::move(k).value());
}

ep::EpResult<void> run_path(const GroupQueryAttentionKernel& k, std::vector<T>& in,
                            std::vector<T*> outs, std::optional<GqaPathChoice> path) {
  std::vector<ep::TensorView> views;
  for (const T& t : in) views.push_back(view(t));
  std::vector<ep::TensorViewMut> o;
  for (T* t : outs) o.push_back(view_mut(*t));
  return k.execute_with_path(views, o, path);
}

std::string run_error(const GroupQueryAttentionKernel& k, std::vector<T> in, size_t outputs = 3,
                      std::vector<uint64_t> out_dims = {1, 1, 32}) {
  std::vector<T> outs;
  for (size_t i = 0; i < outputs; ++i) outs.push_back(out(DT::Float32, i == 0 ? out_dims : std::vector<uint64_t>{0}));
  std::vector<T*> ptrs;
  for (T& t : outs) ptrs.push_back(&t);
  auto r = run_path(k, in, ptrs, std::nullopt);
  return r.is_ok() ? "<ok>" : r.error().display();
}

// ---- Attributes ----

TEST(GqaAttributes, RefusalsInTableOrderAndTheCompileTimeForm) {
  const std::string prefix = "kernel execution failed: GroupQueryAttention: ";
  struct Case {
    Attrs attrs;
    std::string text;  // empty: accepted
  };
  const std::vector<Case> cases{
      {{{"num_heads", Attr{std::string("4")}}}, "missing required `num_heads` attribute"},
      {{{"kv_num_heads", Attr{int64_t{0}}}}, "`kv_num_heads` must be > 0"},
      {{{"num_heads", Attr{int64_t{5}}}}, "num_heads 5 must be a multiple of kv_num_heads 2"},
      {{{"k_quant_type", Attr{std::string("NONE")}}, {"v_quant_type", Attr{int64_t{0}}}},
       "`v_quant_type` other than NONE is not yet supported by the f32 CPU kernel"},
      {{{"kv_cache_bit_width", Attr{int64_t{8}}}, {"qk_output", Attr{int64_t{1}}}},
       "quantized KV cache is not yet supported"},
      {{{"qk_output", Attr{int64_t{2}}}, {"smooth_softmax", Attr{int64_t{1}}}},
       "qk_output is not yet supported"},
      {{{"smooth_softmax", Attr{int64_t{1}}}, {"softcap", Attr{-1.0f}}}, "smooth_softmax is not yet supported"},
      {{{"softcap", Attr{-0.5f}}}, "softcap must be non-negative"},
      {{{"smooth_softmax", Attr{int64_t{2}}}, {"qk_output", Attr{int64_t{0}}}, {"kv_cache_bit_width", Attr{int64_t{0}}}},
       ""},
      {{{"local_window_size", Attr{int64_t{0}}}}, ""},  // refused when it runs
  };
  auto provider = cpu_provider_new();
  ASSERT_TRUE(provider->initialize({}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ir::Node node = gqa_node(c.attrs);
    auto k = GroupQueryAttentionKernel::from_attributes(node);
    auto checked = check_group_query_attention_attributes(node);
    auto compiled = provider->compile_kernel(node, 1, {}, {}, {});
    if (c.text.empty()) {
      EXPECT_TRUE(k.is_ok());
      EXPECT_FALSE(checked.has_value());
      EXPECT_TRUE(compiled.is_ok()) << (compiled.is_ok() ? "" : compiled.error());
      continue;
    }
    ASSERT_TRUE(k.is_err());
    EXPECT_EQ(k.error().display(), prefix + c.text);
    EXPECT_EQ(checked, prefix + c.text);
    ASSERT_TRUE(compiled.is_err());
    EXPECT_EQ(compiled.error(), prefix + c.text);
  }
}

TEST(GqaAttributes, StoredValues) {
  auto k = GroupQueryAttentionKernel::from_attributes(
      gqa_node({{"scale", Attr{0.0f}}, {"softcap", Attr{1.5f}}, {"do_rotary", Attr{int64_t{2}}},
                {"local_window_size", Attr{int64_t{-2}}}}));
  ASSERT_TRUE(k.is_ok());
  EXPECT_FALSE(k->scale.has_value());
  EXPECT_EQ(k->softcap, 1.5f);
  EXPECT_TRUE(k->do_rotary);
  EXPECT_FALSE(k->rotary_interleaved);
  EXPECT_EQ(k->local_window_size, -2);
  EXPECT_FALSE(GroupQueryAttentionKernel::from_attributes(gqa_node({{"scale", Attr{-1.0f}}}))->scale);
  EXPECT_EQ(GroupQueryAttentionKernel::from_attributes(gqa_node({{"scale", Attr{0.25f}}}))->scale, 0.25f);
}

// ---- Input refusals ----

TEST(GqaInputs, RefusalsWithTheirTexts) {
  const Problem base{1, 2, 2, 8, 4, {5}};
  auto with = [&](std::function<void(std::vector<T>&)> edit) {
    std::vector<T> in = base.inputs();
    edit(in);
    return in;
  };
  auto k = kernel();
  auto rotary = kernel({{"do_rotary", Attr{int64_t{1}}}});
  auto windowed = kernel({{"local_window_size", Attr{int64_t{-2}}}});
  const T cos = f32({8, 2}, std::vector<float>(16, 1.0f));
  struct Case {
    const char* name;
    const GroupQueryAttentionKernel* kernel;
    std::vector<T> in;
    std::string text;
    size_t outputs = 3;
  };
  const std::vector<Case> cases{
      {"six inputs", k.get(), with([](auto& in) { in.pop_back(); }),
       "GroupQueryAttention: expected 7..=14 inputs, got 6"},
      {"no output", k.get(), base.inputs(), "GroupQueryAttention: expected at least 1 output(s), got 0", 0},
      {"four outputs", k.get(), base.inputs(), "GroupQueryAttention: output_qk is not yet supported", 4},
      {"key without value", k.get(), with([](auto& in) { in[2] = absent(); in[0].dims = {1, 1, 1}; }),
       "GroupQueryAttention: key and value must both be present for unpacked Q/K/V or both absent for packed QKV"},
      {"attention bias", k.get(), with([](auto& in) {
         for (int i = 0; i < 3; ++i) in.push_back(absent());
         in.push_back(f32({1}, {0}));
       }),
       "GroupQueryAttention: attention_bias is not yet supported"},
      {"head sink [N, 1]", k.get(), with([](auto& in) {
         for (int i = 0; i < 4; ++i) in.push_back(absent());
         in.push_back(f32({4, 1}, {0, 0, 0, 0}));
       }),
       "GroupQueryAttention: head_sink must have shape [4], got [4, 1]"},
      {"v_scale", k.get(), with([](auto& in) {
         for (int i = 0; i < 6; ++i) in.push_back(absent());
         in.push_back(f32({1}, {1}));
       }),
       "GroupQueryAttention: quantized-cache k_scale/v_scale inputs are not yet supported"},
      {"window -2", windowed.get(), base.inputs(),
       "GroupQueryAttention: local_window_size must be -1 or a positive integer"},
      {"query rank", k.get(), with([](auto& in) { in[0].dims = {2, 32}; in[0].strides = row_major(in[0].dims); }),
       "GroupQueryAttention: unpacked query must be rank 3 [B,S,H*D], got [2, 32]"},
      {"key hidden", k.get(), with([](auto& in) { in[1].dims = {1, 2, 15}; in[1].strides = row_major(in[1].dims); }),
       "GroupQueryAttention: key hidden size 15 is not divisible by 2 heads"},
      {"packed hidden", k.get(), with([](auto& in) {
         in[0] = f32({1, 2, 36}, std::vector<float>(72));
         in[1] = absent(), in[2] = absent();
       }),
       "GroupQueryAttention: packed QKV hidden size 36 is not divisible by num_heads + 2*kv_num_heads (8)"},
      {"packed head size 0", k.get(), with([](auto& in) {
         in[0] = f32({1, 2, 0}, {});
         in[1] = absent(), in[2] = absent();
       }),
       "GroupQueryAttention: packed QKV head size must be positive"},
      {"kv sequence", k.get(), with([](auto& in) { in[2] = f32({1, 1, 16}, std::vector<float>(16)); }),
       "GroupQueryAttention: incompatible query/key/value batch, sequence, or head dimensions"},
      {"one past", k.get(), with([](auto& in) { in[4] = absent(); }),
       "GroupQueryAttention: past_key and past_value must be provided together"},
      {"past layout", k.get(), with([](auto& in) { in[3] = f32({1, 4, 2, 8}, std::vector<float>(64)); }),
       "GroupQueryAttention: past_key must use BNSH layout [B,2,S,D], got [1, 4, 2, 8]"},
      {"past extents", k.get(), with([](auto& in) { in[4] = f32({1, 2, 3, 8}, std::vector<float>(48)); }),
       "GroupQueryAttention: past_key/past_value dimensions are incompatible with Q/K/V"},
      {"seqlens int64", k.get(), with([](auto& in) { in[5] = i64({1}, {5}); }),
       "GroupQueryAttention: seqlens_k must be int32, got Int64"},
      {"seqlens [B, 2]", k.get(), with([](auto& in) { in[5] = i32({1, 2}, {5, 5}); }),
       "GroupQueryAttention: seqlens_k must be int32 [batch_size], [batch_size, 1], or a scalar for "
       "batch_size 1; got shape [1, 2]"},
      {"negative seqlens", k.get(), with([](auto& in) { in[5] = i32({1, 1}, {-1}); }),
       "GroupQueryAttention: seqlens_k must be non-negative int32 [batch_size]"},
      {"two totals", k.get(), with([](auto& in) { in[6] = i64({2}, {6, 6}); }),
       "GroupQueryAttention: total_sequence_length must be one non-negative int32 scalar"},
      {"total mismatch", k.get(), with([](auto& in) { in[6] = i64({}, {7}); }),
       "GroupQueryAttention: total_sequence_length 7 must equal max(seqlens_k + 1)"},
      {"total below Skv", k.get(), with([](auto& in) { in[5] = i32({}, {0}); in[6] = i32({}, {1}); }),
       "GroupQueryAttention: seqlens_k + 1 is shorter than current key sequence"},
      {"past too long", k.get(), with([](auto& in) { in[5] = i32({}, {6}); in[6] = i32({}, {7}); }),
       "GroupQueryAttention: effective past length exceeds past cache extent"},
      {"no cos", rotary.get(), base.inputs(), "GroupQueryAttention: do_rotary=1 requires cos_cache"},
      {"no sin", rotary.get(), with([&](auto& in) { in.push_back(cos); }),
       "GroupQueryAttention: do_rotary=1 requires sin_cache"},
      {"cos/sin shapes", rotary.get(), with([&](auto& in) { in.push_back(cos); in.push_back(f32({8, 1}, std::vector<float>(8))); }),
       "GroupQueryAttention: cos_cache and sin_cache must have equal rank-2 shapes"},
      {"rotary dim", rotary.get(), with([&](auto& in) {
         in.push_back(f32({8, 5}, std::vector<float>(40)));
         in.push_back(f32({8, 5}, std::vector<float>(40)));
       }),
       "GroupQueryAttention: rotary cache dimension 5 implies rotary dimension 10, which must be "
       "positive and no larger than head_size 8"},
      {"position ids", rotary.get(), with([&](auto& in) { in.push_back(cos); in.push_back(cos); in.push_back(i64({1, 2}, {0, -1})); }),
       "GroupQueryAttention: position_ids must be non-negative int64 [batch_size, sequence_length]"},
      {"position past rows", rotary.get(), with([&](auto& in) { in.push_back(cos); in.push_back(cos); in.push_back(i32({1, 2}, {3, 8})); }),
       "GroupQueryAttention: rotary position 8 exceeds cache rows 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_error(*c.kernel, c.in, c.outputs, {1, 2, 32}), "kernel execution failed: " + c.text);
  }
}

TEST(GqaInputs, BatchAndLengthRules) {
  auto k = kernel();
  // A scalar seqlens_k serves one batch row only.
  Problem two{2, 1, 1, 8, 4, {3, 4}};
  std::vector<T> in = two.inputs();
  in[5] = i32({}, {4});
  EXPECT_EQ(run_error(*k, in, 3, {2, 1, 32}),
            "kernel execution failed: GroupQueryAttention: scalar seqlens_k can only be promoted to "
            "[1] when batch_size is 1, got batch_size 2; provide int32 [batch_size] values for every row");
  // Rows of their own lengths pass when the largest equals the total; an
  // Int64 total is accepted.
  in = Problem{2, 1, 1, 8, 6, {3, 5}}.inputs();
  in[6] = i64({}, {6});
  EXPECT_EQ(run_error(*k, in, 1, {2, 1, 32}), "<ok>");
  in[6] = i64({}, {8});
  EXPECT_EQ(run_error(*k, in, 3, {2, 1, 32}),
            "kernel execution failed: GroupQueryAttention: total_sequence_length 8 must equal max(seqlens_k + 1)");
  // Three query rows over one new key: t_b of at least 3 is needed.
  Problem short_kv{1, 3, 1, 8, 4, {4}};
  EXPECT_EQ(run_error(*k, short_kv.inputs(), 1, {1, 3, 32}), "<ok>");
  short_kv.seqlens = {1};
  EXPECT_EQ(run_error(*k, short_kv.inputs(), 3, {1, 3, 32}),
            "kernel execution failed: GroupQueryAttention: total sequence is shorter than query sequence");
  // Without a past, a row longer than the new keys has no past to read.
  Problem no_past{1, 1, 1, 8, 0, {1}};
  std::vector<T> np = no_past.inputs();
  np[3] = absent(), np[4] = absent();
  EXPECT_EQ(run_error(*k, np, 3, {1, 1, 32}),
            "kernel execution failed: GroupQueryAttention: effective past length exceeds past cache extent");
  // A wrong output size is reported with the count message.
  EXPECT_EQ(run_error(*k, Problem{1, 1, 1, 8, 4, {4}}.inputs(), 1, {1, 1, 31}),
            "kernel execution failed: GroupQueryAttention: output element count 31 does not match produced 32");
}

// ---- Present cache strategies ----

struct Outputs {
  T out, key, value;
};

// Runs the problem with present laid out as asked; `alias` binds present to
// the past tensors themselves (the in-place strategies).
Outputs run_laid_out(const Problem& pr, DT past_type, DT present_type, bool alias, size_t outputs = 3,
                     std::optional<GqaPathChoice> path = std::nullopt) {
  std::vector<T> in = pr.inputs();
  if (past_type != DT::Float32) in[3] = half_of(in[3], past_type), in[4] = half_of(in[4], past_type);
  Outputs o{out(DT::Float32, pr.out_dims()), out(present_type, pr.present_dims()),
            out(present_type, pr.present_dims())};
  std::vector<ep::TensorView> views;
  for (const T& t : in) views.push_back(view(t));
  std::vector<ep::TensorViewMut> outs{view_mut(o.out)};
  if (outputs >= 2) outs.push_back(alias ? view_mut(in[3]) : view_mut(o.key));
  if (outputs >= 3) outs.push_back(alias ? view_mut(in[4]) : view_mut(o.value));
  auto r = kernel()->execute_with_path(views, outs, path);
  EXPECT_TRUE(r.is_ok()) << (r.is_ok() ? "" : r.error().display());
  if (alias) o.key = in[3], o.value = in[4];
  return o;
}

// Rows below t_b of every block of a [B, Nk, T, D] cache, as f32.
std::vector<float> valid_rows(const T& cache, const Problem& pr) {
  const T f = cache.dtype == DT::Float32 ? cache : widened(cache);
  std::vector<float> all = values<float>(f), keep;
  const uint64_t t = pr.present_len();
  for (uint64_t b = 0; b < pr.b; ++b)
    for (uint64_t h = 0; h < 2; ++h) {
      const float* block = all.data() + (b * 2 + h) * t * pr.d;
      keep.insert(keep.end(), block, block + (pr.seqlens[b] + 1) * pr.d);
    }
  return keep;
}

TEST(GqaPresentCache, EveryStrategyGivesTheSameResult) {
  // Two batch rows of different lengths over a past of 6 rows (T = P).
  const Problem pr{2, 2, 2, 8, 6, {4, 5}};
  const Outputs fresh = run_laid_out(pr, DT::Float32, DT::Float32, false, 1);
  const Outputs direct = run_laid_out(pr, DT::Float32, DT::Float32, false);
  const Outputs in_place = run_laid_out(pr, DT::Float32, DT::Float32, true);
  EXPECT_EQ(values<float>(direct.out), values<float>(fresh.out));
  EXPECT_EQ(values<float>(in_place.out), values<float>(fresh.out));
  EXPECT_EQ(valid_rows(in_place.key, pr), valid_rows(direct.key, pr));
  EXPECT_EQ(valid_rows(in_place.value, pr), valid_rows(direct.value, pr));
  // In place, the rows from t_b on keep what the caller left there; freshly
  // built ones are zero.
  const std::vector<float> past = values<float>(pr.inputs()[3]), kept = values<float>(in_place.key);
  const std::vector<float> built = values<float>(direct.key);
  for (uint64_t h = 0; h < 2; ++h)
    for (uint64_t i = 5 * 8; i < 6 * 8; ++i) {  // row 5 of batch row 0
      EXPECT_EQ(kept[h * 48 + i], past[h * 48 + i]);
      EXPECT_EQ(built[h * 48 + i], 0.0f);
    }
  for (DT half : {DT::Float16, DT::BFloat16}) {
    SCOPED_TRACE(half == DT::Float16 ? "Float16" : "BFloat16");
    // In place the new rows are narrowed before the attention reads them;
    // fresh buffers keep them in f32 and narrow only the written present.
    const Outputs narrow = run_laid_out(pr, half, half, true);
    const Outputs written = run_laid_out(pr, half, half, false);
    EXPECT_EQ(valid_rows(narrow.key, pr), valid_rows(written.key, pr));
    EXPECT_EQ(valid_rows(narrow.value, pr), valid_rows(written.value, pr));
    const Outputs f = run_laid_out(pr, half, DT::Float32, false);
    EXPECT_EQ(values<float>(written.out), values<float>(f.out));
    const std::vector<float> got = values<float>(narrow.out), want = values<float>(f.out);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 2e-2f) << i;
  }
}

TEST(GqaPresentCache, RowLayoutOfAFreshCache) {
  // A past of 16 rows and t_b = 10: rows 10..15 of each block are zero; rows
  // 0..8 are the past, row 9 the new key.
  const Problem pr{1, 1, 1, 8, 16, {9}};
  const Outputs o = run_laid_out(pr, DT::Float32, DT::Float32, false);
  const std::vector<T> in = pr.inputs();
  const std::vector<float> key = values<float>(o.key), past = values<float>(in[3]), fresh = values<float>(in[1]);
  for (uint64_t h = 0; h < 2; ++h) {
    const float* block = key.data() + h * 16 * 8;
    EXPECT_TRUE(std::equal(block, block + 9 * 8, past.data() + h * 16 * 8)) << h;
    EXPECT_TRUE(std::equal(block + 9 * 8, block + 10 * 8, fresh.data() + h * 8)) << h;
    EXPECT_TRUE(std::all_of(block + 10 * 8, block + 16 * 8, [](float v) { return v == 0.0f; })) << h;
  }
  // Without a past the present has total_sequence_length rows.
  Problem none{1, 3, 3, 8, 0, {2}};
  std::vector<T> np = none.inputs();
  np[3] = absent(), np[4] = absent();
  T out0 = out(DT::Float32, {1, 3, 32}), pk = out(DT::Float32, {1, 2, 3, 8}), pv = out(DT::Float32, {1, 2, 3, 8});
  ASSERT_TRUE(run(*kernel(), {&np[0], &np[1], &np[2], &np[3], &np[4], &np[5], &np[6]}, {&out0, &pk, &pv}));
}

// ---- Attention paths ----

TEST(GqaAttentionPaths, ForcedPathsAgree) {
  const GqaPathChoice per_row{GqaAttentionPath::PerRow, 0};
  for (bool sink : {false, true}) {
    for (uint64_t window : {uint64_t{0}, uint64_t{5}}) {
      SCOPED_TRACE(testing::Message() << "sink " << sink << " window " << window);
      Problem pr{2, 1, 1, 16, 40, {37, 39}, sink, 9};
      Attrs attrs;
      if (window) attrs["local_window_size"] = Attr{static_cast<int64_t>(window)};
      auto run_with = [&](GqaPathChoice path) {
        std::vector<T> in = pr.inputs();
        T o = out(DT::Float32, pr.out_dims());
        std::vector<ep::TensorView> views;
        for (const T& t : in) views.push_back(view(t));
        std::vector<ep::TensorViewMut> outs{view_mut(o)};
        EXPECT_TRUE(kernel(attrs)->execute_with_path(views, outs, path).is_ok());
        return values<float>(o);
      };
      const std::vector<float> want = run_with(per_row);
      EXPECT_EQ(run_with({GqaAttentionPath::Grouped, 0}), want);  // bit for bit
      for (uint64_t pieces : {2, 3, 4, 7}) {
        const std::vector<float> got = run_with({GqaAttentionPath::SplitKv, pieces});
        for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 2e-6f) << pieces << " " << i;
      }
    }
  }
}

TEST(GqaAttentionPaths, ScalarAndVectorBodiesAgreeToRounding) {
  Problem pr{2, 3, 3, 24, 20, {21, 22}, true, 17};  // D = 24: a tail of 8 in every dot
  auto run_all = [&] {
    std::vector<std::vector<float>> results;
    for (GqaPathChoice path : {GqaPathChoice{GqaAttentionPath::PerRow, 0}, GqaPathChoice{GqaAttentionPath::SplitKv, 3}}) {
      std::vector<T> in = pr.inputs();
      T o = out(DT::Float32, pr.out_dims());
      EXPECT_TRUE(run_path(*kernel({{"softcap", Attr{5.0f}}}), in, {&o}, path).is_ok());
      results.push_back(values<float>(o));
    }
    return results;
  };
  const auto vector = run_all();
  support::set_isa_cap_for_testing(support::IsaTier::Scalar);
  const auto scalar = run_all();
  support::clear_isa_cap_for_testing();
  for (size_t p = 0; p < vector.size(); ++p)
    for (size_t i = 0; i < vector[p].size(); ++i) EXPECT_NEAR(scalar[p][i], vector[p][i], 2e-6f) << p << " " << i;
}

TEST(GqaAttentionPaths, AVeryLargeSinkSilencesEveryPath) {
  Problem pr{1, 1, 1, 8, 12, {12}, true, 4};
  std::vector<T> in = pr.inputs();
  in.back() = f32({4}, {1e4f, 1e4f, 1e4f, 1e4f});
  for (GqaPathChoice path : {GqaPathChoice{GqaAttentionPath::PerRow, 0}, GqaPathChoice{GqaAttentionPath::Grouped, 0},
                             GqaPathChoice{GqaAttentionPath::SplitKv, 3}}) {
    T o = out(DT::Float32, pr.out_dims());
    ASSERT_TRUE(run_path(*kernel(), in, {&o}, path).is_ok());
    for (float v : values<float>(o)) EXPECT_EQ(v, 0.0f);
  }
  // A sink of -inf takes nothing.
  in.back() = f32({4}, {-kInf, -kInf, -kInf, -kInf});
  std::vector<T> plain = pr.inputs();
  plain.resize(7);
  T with_sink = out(DT::Float32, pr.out_dims()), without = out(DT::Float32, pr.out_dims());
  ASSERT_TRUE(run_path(*kernel(), in, {&with_sink}, std::nullopt).is_ok());
  ASSERT_TRUE(run_path(*kernel(), plain, {&without}, std::nullopt).is_ok());
  EXPECT_EQ(values<float>(with_sink), values<float>(without));
}

TEST(GqaAttentionPaths, Choice) {
  using P = GqaAttentionPath;
  const GqaPathSettings defaults{true, true, std::nullopt, 0};
  struct Case {
    const char* name;
    GqaPathFacts facts;  // batch, heads, kv_heads, q_len, total, D, Dv, window, parallelism
    GqaPathSettings settings;
    GqaPathChoice want;
  };
  const GqaPathSettings no_split{false, true, std::nullopt, 0};
  const GqaPathSettings unfused{true, false, std::nullopt, 0};
  const GqaPathSettings small_threshold{false, true, uint64_t{4096}, 0};
  const GqaPathSettings big_cache{false, true, std::nullopt, 512ull << 20};
  const std::vector<Case> cases{
      {"split", {1, 2, 1, 1, 2048, 64, 64, -1, 8}, defaults, {P::SplitKv, 4}},
      {"split capped by keys", {1, 1, 1, 1, 1536, 64, 64, -1, 8}, defaults, {P::SplitKv, 3}},
      {"too short to split", {1, 1, 1, 1, 1535, 64, 64, -1, 8}, unfused, {P::PerRow, 0}},
      {"one piece per row", {1, 4, 1, 1, 4096, 64, 64, -1, 7}, unfused, {P::PerRow, 0}},
      {"split off", {1, 2, 1, 1, 2048, 64, 64, -1, 8}, {false, false, std::nullopt, 0}, {P::PerRow, 0}},
      // Grouped: 16,384 keys x 128 x 4 bytes = 8 MiB, the default threshold.
      {"grouped", {1, 8, 2, 1, 16384, 64, 64, -1, 2}, no_split, {P::Grouped, 0}},
      {"below the threshold", {1, 8, 2, 1, 16383, 64, 64, -1, 2}, no_split, {P::PerRow, 0}},
      {"window bounds the bytes", {1, 8, 2, 1, 20000, 64, 64, 100, 2}, no_split, {P::PerRow, 0}},
      {"threshold switch", {1, 8, 2, 1, 16, 64, 64, 100, 2}, small_threshold, {P::Grouped, 0}},
      {"cache per worker", {1, 8, 2, 1, 16384, 64, 64, -1, 2}, big_cache, {P::PerRow, 0}},
      {"fewer KV heads than workers", {1, 8, 2, 1, 16384, 64, 64, -1, 3}, no_split, {P::PerRow, 0}},
      {"prefill", {1, 8, 2, 2, 16384, 64, 64, -1, 2}, no_split, {P::PerRow, 0}},
      {"no group", {1, 2, 2, 1, 16384, 64, 64, -1, 2}, no_split, {P::PerRow, 0}},
      {"grouped off", {1, 8, 2, 1, 16384, 64, 64, -1, 2}, {false, false, std::nullopt, 0}, {P::PerRow, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(choose_gqa_attention_path(c.facts, c.settings), c.want) << c.name;
}

// ---- Rotation ----

TEST(GqaRotary, RotatesOnlyTheRotaryPartOfEachHead) {
  // D = 16 with rotary_dim 8: values 8..15 of Q and K rows pass unrotated,
  // and interleaved pairs differ from half-split pairs.
  const Problem pr{1, 2, 2, 16, 0, {1}};
  std::vector<T> in = pr.inputs();
  in[3] = f32({1, 2, 0, 16}, {}), in[4] = f32({1, 2, 0, 16}, {});
  std::vector<float> angles(4 * 4);
  for (size_t i = 0; i < angles.size(); ++i) angles[i] = 0.3f * static_cast<float>((i / 4) * (i % 4 + 1));
  std::vector<float> c(angles.size()), s(angles.size());
  for (size_t i = 0; i < angles.size(); ++i) c[i] = std::cos(angles[i]), s[i] = std::sin(angles[i]);
  in.push_back(f32({4, 4}, c));
  in.push_back(f32({4, 4}, s));
  auto run_rotary = [&](Attrs attrs) {
    T o = out(DT::Float32, pr.out_dims()), pk = out(DT::Float32, {1, 2, 2, 16}), pv = pk;
    EXPECT_TRUE(run_path(*kernel(attrs), in, {&o, &pk, &pv}, std::nullopt).is_ok());
    return values<float>(pk);
  };
  const std::vector<float> plain = run_rotary({});
  const std::vector<float> half = run_rotary({{"do_rotary", Attr{int64_t{1}}}});
  const std::vector<float> pairs = run_rotary({{"do_rotary", Attr{int64_t{1}}}, {"rotary_interleaved", Attr{int64_t{1}}}});
  for (size_t row = 0; row < 4; ++row) {
    for (size_t i = 8; i < 16; ++i) {
      EXPECT_EQ(half[row * 16 + i], plain[row * 16 + i]);
      EXPECT_EQ(pairs[row * 16 + i], plain[row * 16 + i]);
    }
  }
  // Position 0 (cos 1, sin 0) is the identity; position 1 is not.
  EXPECT_TRUE(std::equal(half.begin(), half.begin() + 8, plain.begin()));
  EXPECT_FALSE(std::equal(half.begin() + 16, half.begin() + 24, plain.begin() + 16));
  EXPECT_FALSE(std::equal(half.begin() + 16, half.begin() + 24, pairs.begin() + 16));
}

}  // namespace
}  // namespace dovra::ep_cpu
