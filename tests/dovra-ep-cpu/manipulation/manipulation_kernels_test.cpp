// The tensor manipulation kernels built through the CPU provider's registry
// and run on views over test buffers: results, view answers and the exact
// refusals users see.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "dovra-ep-cpu/cpu_provider.hpp"
#include "dovra-ep-cpu/output_split.hpp"
#include "dovra-ep-cpu/kernels/slice/slice.hpp"
#include "dovra-ep-cpu/kernels/split/split.hpp"
#include "dovra-ep-cpu/kernels/strided/strided.hpp"
#include "dovra-ep-cpu/kernels/transpose/transpose_bytes.hpp"
#include "dovra-ep-cpu/kernels/transpose/transpose_tiles.hpp"
#include "dovra-ir/graph.hpp"
#include "kernel_test_tensors.hpp"
#include "dovra-support/cpu_features.hpp"

namespace dovra::ep_cpu {
namespace {

using DT = ir::DataType;
using Attr = ir::AttributeValue;
using Attrs = std::map<std::string, Attr>;
using namespace dovra::ep_cpu::kernel_test;

// 0, 1, 2, ... as floats.
T iota(std::vector<uint64_t> dims) {
  uint64_t n = 1;
  for (uint64_t d : dims) n *= d;
  std::vector<float> v(n);
  for (uint64_t i = 0; i < n; ++i) v[i] = static_cast<float>(i);
  return f32(dims, v);
}


ep::EpResult<std::unique_ptr<ep::Kernel>> create(const char* op, Attrs attrs = {},
                                                 uint64_t opset = 18) {
  static auto provider = cpu_provider_new();
  ir::Node node;
  node.name = "n";
  node.op_type = op;
  node.attributes = std::move(attrs);
  return provider->create_kernel(node, {}, opset);
}

std::unique_ptr<ep::Kernel> build(const char* op, Attrs attrs = {}, uint64_t opset = 18) {
  auto k = create(op, std::move(attrs), opset);
  EXPECT_TRUE(k.is_ok()) << (k.is_ok() ? "" : k.error().display());
  return k.is_ok() ? std::move(k).value() : nullptr;
}

std::string fail_text(const ep::EpResult<void>& r) {
  return r.is_err() ? r.error().display() : std::string("(success)");
}

// ---- shape and view operators ----

TEST(ManipulationShapeOps, ReshapeCopiesAndChecksTypes) {
  auto k = build("Reshape");
  T x = iota({2, 3}), shape = i64({2}, {3, 2}), y = out(DT::Float32, {3, 2});
  ASSERT_TRUE(run(*k, {&x, &shape}, {&y}).is_ok());
  EXPECT_EQ(values<float>(y), (std::vector<float>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(fail_text(run(*k, {&x, &shape, &shape}, {&y})),
            "kernel execution failed: Reshape: expected 1..=2 inputs, got 3");
  T yi = out(DT::Int64, {3, 2});
  EXPECT_EQ(fail_text(run(*k, {&x, &shape}, {&yi})),
            "kernel execution failed: Reshape: output dtype Int64 must match input dtype Float32");
}

TEST(ManipulationShapeOps, ReshapeViewAnswers) {
  struct Case { std::vector<int64_t> shape; bool allowzero; std::optional<std::vector<uint64_t>> dims; };
  const Case cases[] = {
      {{0, -1}, false, std::vector<uint64_t>{2, 3}}, {{0, -1}, true, std::nullopt},
      {{3, 2}, false, std::vector<uint64_t>{3, 2}},  {{-1, -1}, false, std::nullopt},
      {{4, -1}, false, std::nullopt},                {{-2, 3}, false, std::nullopt},
      {{7}, false, std::nullopt},                    {{}, false, std::nullopt},
  };
  T x = iota({2, 3});
  for (const Case& c : cases) {
    Attrs attrs;
    if (c.allowzero) attrs["allowzero"] = Attr{int64_t{1}};
    auto k = build("Reshape", attrs);
    T shape = i64({c.shape.size()}, c.shape);
    std::vector<ep::TensorView> views{view(x), view(shape)};
    auto r = k->try_view_output(views, {}, 1);
    ASSERT_TRUE(r.is_ok());
    ASSERT_EQ(r.value().has_value(), c.dims.has_value()) << ints_text(c.shape);
    if (!c.dims) continue;
    EXPECT_EQ(r.value()->at(0).dims, *c.dims);
    EXPECT_EQ(r.value()->at(0).strides, row_major(*c.dims));
  }
  EXPECT_TRUE(build("Reshape")->may_produce_view_output());
  // A transposed input and the one-input form get no view.
  T xt = iota({3, 2});
  xt.dims = {2, 3};
  xt.strides = {1, 2};
  T shape = i64({2}, {3, 2});
  auto k = build("Reshape");
  std::vector<ep::TensorView> strided{view(xt), view(shape)}, single{view(x)};
  EXPECT_FALSE(k->try_view_output(strided, {}, 1).value().has_value());
  EXPECT_FALSE(k->try_view_output(single, {}, 1).value().has_value());
  // allowzero keeps a zero extent.
  auto kz = build("Reshape", {{"allowzero", Attr{int64_t{1}}}});
  T empty = f32({0, 3}, {});
  T zshape = i64({2}, {0, 3});
  std::vector<ep::TensorView> zero{view(empty), view(zshape)};
  EXPECT_EQ(kz->try_view_output(zero, {}, 1).value()->at(0).dims, (std::vector<uint64_t>{0, 3}));
}

TEST(ManipulationShapeOps, FlattenAndSqueezeReadStridedInputsInLogicalOrder) {
  T xt = iota({3, 2});  // viewed as its transpose [2, 3]
  xt.dims = {2, 3};
  xt.strides = {1, 2};
  for (const char* op : {"Flatten", "Squeeze"}) {
    auto k = build(op);
    T y = out(DT::Float32, {6});
    ASSERT_TRUE(run(*k, {&xt}, {&y}).is_ok()) << op;
    EXPECT_EQ(values<float>(y), (std::vector<float>{0, 2, 4, 1, 3, 5})) << op;
    EXPECT_TRUE(k->accepts_strided_input(0));
  }
  T y = out(DT::Float32, {6});
  EXPECT_EQ(fail_text(run(*build("Flatten"), {&xt, &xt}, {&y})),
            "kernel execution failed: Flatten: expected 1..=1 inputs, got 2");
  T s{DT::String, {2}, {1}, std::vector<uint8_t>(2), false};
  EXPECT_EQ(fail_text(run(*build("Squeeze"), {&s}, {&y})),
            "invalid tensor view: String dtype has no fixed-width raw layout");
}

TEST(ManipulationShapeOps, Unsqueeze) {
  T x = iota({2, 3});
  auto k13 = build("Unsqueeze");
  T axes = i64({1}, {0}), y = out(DT::Float32, {1, 2, 3});
  ASSERT_TRUE(run(*k13, {&x, &axes}, {&y}).is_ok());
  EXPECT_EQ(values<float>(y), values<float>(x));
  T y4 = out(DT::Float32, {1, 2, 3, 1});
  EXPECT_EQ(fail_text(run(*k13, {&x, &axes}, {&y4})),
            "kernel execution failed: Unsqueeze: output rank 4 != input rank 2 + 1 axes");
  T none = absent();
  EXPECT_EQ(fail_text(run(*k13, {&x, &none}, {&y})),
            "kernel execution failed: Unsqueeze: `axes` not supplied — provide it as the opset-13 "
            "second input or as the opset-12 `axes` attribute");
  T faxes = f32({1}, {0});
  EXPECT_EQ(fail_text(run(*k13, {&x, &faxes}, {&y})),
            "invalid tensor view: index tensor must be Int64 or Int32, got Float32");
  auto k11 = build("Unsqueeze", {{"axes", Attr{std::vector<int64_t>{0, 3}}}}, 11);
  ASSERT_TRUE(run(*k11, {&x}, {&y4}).is_ok());
  EXPECT_TRUE(k13->accepts_strided_input(0));
  EXPECT_FALSE(k13->accepts_strided_input(1));
}

TEST(ManipulationShapeOps, Identity) {
  auto k = build("Identity");
  T u4{DT::Uint4, {3}, {1}, {0x21, 0x03}, false}, y4{DT::Uint4, {3}, {1}, {0, 0}, false};
  ASSERT_TRUE(run(*k, {&u4}, {&y4}).is_ok());
  EXPECT_EQ(y4.bytes, u4.bytes);
  T xt = iota({3, 2});
  xt.dims = {2, 3};
  xt.strides = {1, 2};
  T y = out(DT::Float32, {2, 3});
  EXPECT_EQ(fail_text(run(*k, {&xt}, {&y})),
            "kernel execution failed: Identity: expected contiguous input/output views");
  T s{DT::String, {2}, {1}, std::vector<uint8_t>(2), false};
  EXPECT_EQ(fail_text(run(*k, {&s}, {&y})),
            "kernel execution failed: Identity: String tensors are not supported by CPU execution "
            "tensor views because their payloads are stored out-of-band in the IR; refusing to copy "
            "String[2] to Float32[2, 3], which would otherwise silently lose all string data");
  T x = iota({2, 2});
  EXPECT_EQ(fail_text(run(*k, {&x}, {&y})),
            "kernel execution failed: Identity: input has 16 bytes but output has 24 "
            "(dtype/shape mismatch: in Float32[2, 2] vs out Float32[2, 3])");
  EXPECT_FALSE(k->accepts_strided_input(0));
}

TEST(ManipulationShapeOps, ShapeRanges) {
  struct Case { std::optional<int64_t> start, end; std::vector<int64_t> expected; };
  const Case cases[] = {
      {-1, std::nullopt, {4}}, {5, std::nullopt, {}}, {2, 1, {}},
      {std::nullopt, -100, {}}, {-100, 100, {2, 3, 4}}, {std::nullopt, std::nullopt, {2, 3, 4}},
  };
  T x{DT::String, {2, 3, 4}, row_major({2, 3, 4}), std::vector<uint8_t>(1), false};
  for (const Case& c : cases) {
    Attrs attrs;
    if (c.start) attrs["start"] = Attr{*c.start};
    if (c.end) attrs["end"] = Attr{*c.end};
    T y = out(DT::Int64, {c.expected.size()});
    ASSERT_TRUE(run(*build("Shape", attrs), {&x}, {&y}).is_ok());
    EXPECT_EQ(values<int64_t>(y), c.expected);
  }
  T yf = out(DT::Int32, {3});
  EXPECT_EQ(fail_text(run(*build("Shape"), {&x}, {&yf})),
            "kernel execution failed: Shape: output must be Int64, got Int32");
}

TEST(ManipulationShapeOps, Size) {
  auto k = build("Size");
  struct Case { std::vector<uint64_t> dims; int64_t n; };
  for (const Case& c : {Case{{2, 0, 5}, 0}, Case{{}, 1}, Case{{2, 3}, 6}}) {
    T x{DT::String, c.dims, row_major(c.dims), std::vector<uint8_t>(1), false};
    T y = out(DT::Int64, {});
    ASSERT_TRUE(run(*k, {&x}, {&y}).is_ok());
    EXPECT_EQ(values<int64_t>(y), std::vector<int64_t>{c.n});
  }
  T x = iota({2});
  T y = out(DT::Int32, {});
  EXPECT_EQ(fail_text(run(*k, {&x}, {&y})),
            "kernel execution failed: Size: output must be Int64, got Int32. WHY: ONNX Size "
            "yields an int64 scalar. HOW: allocate the output as Int64.");
}

// ---- Expand, Constant, ConstantOfShape ----

TEST(ManipulationExpand, BroadcastsAndRefuses) {
  auto k = build("Expand");
  T x = iota({3, 1}), shape = i64({3}, {2, 3, 4}), y = out(DT::Float32, {2, 3, 4});
  ASSERT_TRUE(run(*k, {&x, &shape}, {&y}).is_ok());
  std::vector<float> got = values<float>(y);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], static_cast<float>((i / 4) % 3));
  T x3 = iota({3}), y31 = out(DT::Float32, {3, 1});
  EXPECT_EQ(fail_text(run(*k, {&x3, &shape}, {&y31})),
            "kernel execution failed: Expand: input shape [3] not broadcastable to [3, 1]");
  // An output of lower rank is refused rather than read from the first block.
  T x23 = iota({2, 3}), y3 = out(DT::Float32, {3});
  EXPECT_EQ(fail_text(run(*k, {&x23, &shape}, {&y3})),
            "kernel execution failed: Expand: input shape [2, 3] not broadcastable to [3]");
  T y0 = out(DT::Float32, {0, 3, 1});
  EXPECT_TRUE(run(*k, {&x, &shape}, {&y0}).is_ok());
  EXPECT_EQ(fail_text(run(*k, {&x}, {&y})),
            "kernel execution failed: Expand: expected 2..=2 inputs, got 1");
}

TEST(ManipulationConstant, ValueForms) {
  T y3 = out(DT::Int64, {3});
  ASSERT_TRUE(run(*build("Constant", {{"value_ints", Attr{std::vector<int64_t>{1, 2, 3}}}}), {},
                  {&y3}).is_ok());
  EXPECT_EQ(values<int64_t>(y3), (std::vector<int64_t>{1, 2, 3}));
  T ys = out(DT::Float32, {});
  ASSERT_TRUE(run(*build("Constant", {{"value_float", Attr{1.5f}}}), {}, {&ys}).is_ok());
  EXPECT_EQ(values<float>(ys), std::vector<float>{1.5f});
  // "value" of another kind is passed over for the next name.
  T yi = out(DT::Int64, {});
  ASSERT_TRUE(run(*build("Constant", {{"value", Attr{int64_t{3}}}, {"value_int", Attr{int64_t{9}}}}),
                  {}, {&yi}).is_ok());
  EXPECT_EQ(values<int64_t>(yi), std::vector<int64_t>{9});
  EXPECT_EQ(fail_text(run(*build("Constant", {{"value_string", Attr{std::string("a")}}}), {}, {&yi})),
            "kernel execution failed: Constant: no supported value attribute");
  T x = iota({1});
  EXPECT_EQ(fail_text(run(*build("Constant", {{"value_int", Attr{int64_t{1}}}}), {&x}, {&yi})),
            "kernel execution failed: Constant: expected 0..=0 inputs, got 1");
}

Attr tensor_attr(DT dtype, std::vector<uint8_t> bytes) {
  ir::TensorData t;
  t.dtype = dtype;
  t.dims = {bytes.size() / *ep::fixed_element_size(dtype)};
  t.data = support::Bytes::copy_of(bytes.data(), bytes.size());
  return Attr{std::move(t)};
}

TEST(ManipulationConstant, ConstantOfShape) {
  T shape = i64({2}, {2, 3}), y = out(DT::Float32, {2, 3});
  ASSERT_TRUE(run(*build("ConstantOfShape"), {&shape}, {&y}).is_ok());
  EXPECT_EQ(values<float>(y), std::vector<float>(6, 0.0f));
  int64_t seven = 7;
  std::vector<uint8_t> b(8);
  std::memcpy(b.data(), &seven, 8);
  auto k7 = build("ConstantOfShape", {{"value", tensor_attr(DT::Int64, b)}});
  T empty_shape = i64({0}, {}), ys = out(DT::Int64, {});
  ASSERT_TRUE(run(*k7, {&empty_shape}, {&ys}).is_ok());
  EXPECT_EQ(values<int64_t>(ys), std::vector<int64_t>{7});
  T y5 = out(DT::Int64, {5});
  T shape5 = i32({1}, {5});
  ASSERT_TRUE(run(*k7, {&shape5}, {&y5}).is_ok());
  EXPECT_EQ(values<int64_t>(y5), std::vector<int64_t>(5, 7));
  T bad_rank = i64({1, 2}, {1, 2});
  EXPECT_EQ(fail_text(run(*k7, {&bad_rank}, {&y5})),
            "kernel execution failed: ConstantOfShape: WHAT: shape input has rank 2 (shape [1, "
            "2]). WHY: the shape input must be a 1-D int64 tensor. HOW: provide a rank-1 int64 "
            "shape tensor.");
  T neg = i64({1}, {-1});
  EXPECT_EQ(fail_text(run(*k7, {&neg}, {&y5})),
            "kernel execution failed: ConstantOfShape: WHAT: shape entry -1 is negative. WHY: "
            "output dimensions must be non-negative. HOW: supply a shape tensor with "
            "non-negative dimensions.");
  T yf = out(DT::Float32, {5});
  EXPECT_EQ(fail_text(run(*k7, {&shape5}, {&yf})),
            "kernel execution failed: ConstantOfShape: WHAT: output dtype Float32 differs from "
            "`value` dtype Int64. WHY: the output element type is dictated by the `value` "
            "attribute. HOW: allocate the output with dtype Int64.");
  T y4 = out(DT::Int64, {4});
  EXPECT_EQ(fail_text(run(*k7, {&shape5}, {&y4})),
            "kernel execution failed: ConstantOfShape: WHAT: executor supplied output shape [4], "
            "but the shape input requires [5]. WHY: the output must match the runtime shape "
            "tensor. HOW: allocate the output with shape [5].");
  auto zero = create("ConstantOfShape", {{"value", tensor_attr(DT::Int8, {})}});
  ASSERT_TRUE(zero.is_err());
  EXPECT_EQ(zero.error().display(),
            "kernel execution failed: ConstantOfShape: WHAT: `value` tensor holds 0 bytes but "
            "dtype Int8 needs 1. WHY: `value` must carry exactly one element. HOW: provide a "
            "one-element `value` tensor.");
  // Two elements: the first fills.
  auto two = build("ConstantOfShape", {{"value", tensor_attr(DT::Uint8, {4, 9})}});
  T yu = out(DT::Uint8, {3}), shape3 = i64({1}, {3});
  ASSERT_TRUE(run(*two, {&shape3}, {&yu}).is_ok());
  EXPECT_EQ(yu.bytes, (std::vector<uint8_t>{4, 4, 4}));
}

// ---- Transpose ----

TEST(ManipulationTranspose, DefaultPermAndErrors) {
  auto k = build("Transpose");
  T x = iota({2, 3}), y = out(DT::Float32, {3, 2});
  ASSERT_TRUE(run(*k, {&x}, {&y}).is_ok());
  EXPECT_EQ(values<float>(y), (std::vector<float>{0, 3, 1, 4, 2, 5}));
  T y2 = out(DT::Float32, {2, 3});
  EXPECT_EQ(fail_text(run(*build("Transpose", {{"perm", Attr{std::vector<int64_t>{0, 0}}}}), {&x}, {&y2})),
            "kernel execution failed: Transpose: perm [0, 0] is not a permutation of 0..2");
  EXPECT_EQ(fail_text(run(*build("Transpose", {{"perm", Attr{std::vector<int64_t>{1, 0, 2}}}}), {&x}, {&y2})),
            "kernel execution failed: Transpose: perm rank 3 != input rank 2");
  EXPECT_EQ(fail_text(run(*build("Transpose", {{"perm", Attr{std::vector<int64_t>{-1, 0}}}}), {&x}, {&y2})),
            "kernel execution failed: Transpose: perm [-1, 0] is not a permutation of 0..2");
  T s{DT::String, {2}, {1}, std::vector<uint8_t>(2), false}, ys{DT::String, {2}, {1}, std::vector<uint8_t>(2), false};
  EXPECT_EQ(fail_text(run(*k, {&s}, {&ys})),
            "invalid tensor view: dtype String has no fixed-width byte layout");
  std::vector<ep::TensorView> sv{view(s)};
  EXPECT_FALSE(k->try_view_output(sv, {}, 1).value().has_value());
  T yi = out(DT::Int32, {3, 2});
  EXPECT_EQ(fail_text(run(*k, {&x}, {&yi})),
            "kernel execution failed: Transpose: output dtype Int32 must match input dtype Float32");
  T x0 = f32({0, 3}, {}), y0 = out(DT::Float32, {3, 0});
  EXPECT_TRUE(run(*k, {&x0}, {&y0}).is_ok());
}

TEST(ManipulationTranspose, CanonicalSchemes) {
  struct Case { std::vector<uint64_t> dims, perm, cd, cp; TransposeScheme scheme; };
  const Case cases[] = {
      {{2, 3, 4}, {0, 2, 1}, {2, 3, 4}, {0, 2, 1}, TransposeScheme::Batched2d},
      {{2, 3, 4}, {1, 2, 0}, {2, 12}, {1, 0}, TransposeScheme::Tiled2d},
      {{5, 1, 7}, {2, 1, 0}, {5, 7}, {1, 0}, TransposeScheme::Tiled2d},
      {{2, 3, 4}, {1, 0, 2}, {2, 3, 4}, {1, 0, 2}, TransposeScheme::BlockGather},
      {{2, 3, 4}, {2, 1, 0}, {2, 3, 4}, {2, 1, 0}, TransposeScheme::ElementGather},
      {{1, 5, 1}, {2, 1, 0}, {5}, {0}, TransposeScheme::Copy},
  };
  for (const Case& c : cases) {
    CanonicalTranspose got = canonicalize_transpose(c.dims, c.perm);
    EXPECT_EQ(got.dims, c.cd);
    EXPECT_EQ(got.perm, c.cp);
    EXPECT_EQ(choose_transpose_scheme(got), c.scheme);
  }
}

// Every scheme against the definition, serial and split over the pool, for
// every tile body the machine has.
TEST(ManipulationTranspose, SchemesMatchDefinition) {
  struct Case { std::vector<uint64_t> dims, perm; };
  const Case cases[] = {{{3, 5, 7}, {0, 2, 1}}, {{3, 5, 7}, {1, 0, 2}}, {{3, 5, 7}, {2, 1, 0}},
                        {{67, 131}, {1, 0}},    {{4, 129, 65}, {0, 2, 1}}, {{600, 300}, {1, 0}},
                        {{16, 64, 130}, {1, 0, 2}}, {{2, 3, 9, 17}, {3, 1, 0, 2}},
                        {{64, 96, 80}, {2, 0, 1}},  {{2, 40, 30, 50}, {3, 2, 0, 1}}};
  for (auto tier : {support::IsaTier::Scalar, support::IsaTier::Avx2}) {
    support::set_isa_cap_for_testing(tier);
    for (const Case& c : cases) {
      T x = iota(c.dims);
      std::vector<uint64_t> od = permute_dims(c.perm, c.dims);
      T y = out(DT::Float32, od);
      std::vector<int64_t> perm(c.perm.begin(), c.perm.end());
      ASSERT_TRUE(run(*build("Transpose", {{"perm", Attr{perm}}}), {&x}, {&y}).is_ok());
      std::vector<uint64_t> in_strides = row_major_strides(c.dims);
      std::vector<uint64_t> idx(od.size(), 0);
      std::vector<float> got = values<float>(y);
      size_t n = 0;
      bool ok = true;
      do {
        uint64_t src = 0;
        for (size_t i = 0; i < od.size(); ++i) src += idx[i] * in_strides[c.perm[i]];
        ok = ok && got[n++] == static_cast<float>(src);
      } while (strided_index_increment(od, idx));
      EXPECT_TRUE(ok) << dims_text(c.dims) << " perm " << dims_text(c.perm);
    }
  }
  support::clear_isa_cap_for_testing();
}

TEST(ManipulationTranspose, ViewOutputPermutesStrides) {
  auto k = build("Transpose", {{"perm", Attr{std::vector<int64_t>{1, 0}}}});
  EXPECT_TRUE(k->may_produce_view_output());
  T x = iota({2, 3});
  x.strides = {3, 1};
  std::vector<ep::TensorView> v{view(x)};
  auto r = k->try_view_output(v, {}, 1).value();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->at(0).dims, (std::vector<uint64_t>{3, 2}));
  EXPECT_EQ(r->at(0).strides, (std::vector<int64_t>{1, 3}));
  // An output over the input's own bytes still gets the right answer.
  T buf = iota({4, 4});
  ep::TensorView in = view(buf);
  ep::TensorViewMut o = view_mut(buf);
  std::vector<ep::TensorView> ins{in};
  std::vector<ep::TensorViewMut> outs{o};
  ASSERT_TRUE(k->execute(ins, outs).is_ok());
  std::vector<float> got = values<float>(buf);
  for (size_t i = 0; i < 4; ++i)
    for (size_t j = 0; j < 4; ++j) EXPECT_EQ(got[i * 4 + j], static_cast<float>(j * 4 + i));
}

TEST(ManipulationTranspose, IndexIncrement) {
  std::vector<uint64_t> dims{2, 3}, idx{0, 0};
  int steps = 1;
  while (strided_index_increment(dims, idx)) ++steps;
  EXPECT_EQ(steps, 6);
  EXPECT_EQ(idx, (std::vector<uint64_t>{0, 0}));
  std::vector<uint64_t> none;
  EXPECT_FALSE(strided_index_increment({}, none));
}

// ---- Slice and Split ----

std::vector<SliceRange> ranges_of(std::vector<uint64_t> dims, std::vector<int64_t> starts,
                                  std::vector<int64_t> ends, std::optional<std::vector<int64_t>> axes,
                                  std::optional<std::vector<int64_t>> steps) {
  auto [a, s] = slice_axes_and_steps(starts.size(), axes, steps);
  auto r = slice_ranges(dims, starts, ends, a, s);
  EXPECT_TRUE(r.is_ok()) << (r.is_ok() ? "" : r.error().display());
  return r.is_ok() ? r.value() : std::vector<SliceRange>{};
}

TEST(ManipulationSlice, Ranges) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(ranges_of({5}, {1}, {4}, {}, {}), (std::vector<SliceRange>{{1, 1, 3}}));
  EXPECT_EQ(ranges_of({5}, {-1}, {-6}, {}, std::vector<int64_t>{-1}), (std::vector<SliceRange>{{4, -1, 5}}));
  EXPECT_EQ(ranges_of({5}, {0}, {kMax}, {}, {}), (std::vector<SliceRange>{{0, 1, 5}}));
  EXPECT_EQ(ranges_of({0}, {0}, {kMin}, {}, std::vector<int64_t>{-1}), (std::vector<SliceRange>{{0, -1, 0}}));
  // The most negative step takes one element without negating it.
  EXPECT_EQ(ranges_of({5}, {kMax}, {kMin}, {}, std::vector<int64_t>{kMin}),
            (std::vector<SliceRange>{{4, kMin, 1}}));
  EXPECT_EQ(ranges_of({5}, {0}, {kMax}, {}, std::vector<int64_t>{kMax}), (std::vector<SliceRange>{{0, kMax, 1}}));
  EXPECT_EQ(ranges_of({4, 6}, {0, 1}, {1, 5}, std::vector<int64_t>{0, 0}, std::vector<int64_t>{1, 2}),
            (std::vector<SliceRange>{{1, 2, 2}, {0, 1, 6}}));
  std::vector<int64_t> two{0, 0}, one{1}, axes2{2}, zero{0};
  EXPECT_EQ(slice_ranges(std::vector<uint64_t>{3, 3}, two, one, two, two).error().display(),
            "kernel execution failed: Slice: starts/ends/axes/steps length mismatch");
  EXPECT_EQ(slice_ranges(std::vector<uint64_t>{3, 3}, zero, one, axes2, one).error().display(),
            "kernel execution failed: Slice: axis 2 out of range for rank 2");
  EXPECT_EQ(slice_ranges(std::vector<uint64_t>{3, 3}, zero, one, zero, zero).error().display(),
            "kernel execution failed: Slice: step must be non-zero");
}

TEST(ManipulationSlice, CopyAndView) {
  auto k = build("Slice");
  T x = iota({4, 8}), starts = i64({2}, {1, 7}), ends = i64({2}, {3, 0}), axes = i64({2}, {0, 1}),
    steps = i64({2}, {1, -3});
  T y = out(DT::Float32, {2, 3});
  ASSERT_TRUE(run(*k, {&x, &starts, &ends, &axes, &steps}, {&y}).is_ok());
  EXPECT_EQ(values<float>(y), (std::vector<float>{15, 12, 9, 23, 20, 17}));
  std::vector<ep::TensorView> v{view(x), view(starts), view(ends), view(axes), view(steps)};
  auto r = k->try_view_output(v, {}, 1).value();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->at(0).dims, (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(r->at(0).strides, (std::vector<int64_t>{8, -3}));
  EXPECT_EQ(r->at(0).byte_offset, 15u * 4);
  // An empty range gets no view, and execute writes an empty output.
  T empty_ends = i64({2}, {1, 7});
  std::vector<ep::TensorView> ev{view(x), view(starts), view(empty_ends), view(axes), view(steps)};
  EXPECT_FALSE(k->try_view_output(ev, {}, 1).value().has_value());
  T y0 = out(DT::Float32, {0, 0});
  EXPECT_TRUE(run(*k, {&x, &starts, &empty_ends, &axes, &steps}, {&y0}).is_ok());
  // Whole rows, Int32 indices, omitted axes.
  T s32 = i32({1}, {1}), e32 = i32({1}, {3}), none = absent(), rows = out(DT::Float32, {2, 8});
  ASSERT_TRUE(run(*k, {&x, &s32, &e32, &none}, {&rows}).is_ok());
  EXPECT_EQ(values<float>(rows)[0], 8.0f);
  EXPECT_EQ(values<float>(rows)[15], 23.0f);
  EXPECT_EQ(fail_text(run(*k, {&x, &s32}, {&rows})),
            "kernel execution failed: Slice: expected 3..=5 inputs, got 2");
}

TEST(ManipulationSplit, SizesAndErrors) {
  EXPECT_EQ(even_split_sizes(10, 4).value(), (std::vector<uint64_t>{3, 3, 3, 1}));
  EXPECT_EQ(even_split_sizes(3, 5).error().display(),
            "kernel execution failed: Split: WHAT: cannot split axis extent 3 into 5 parts. WHY: "
            "the even chunk size 1 leaves a negative final remainder. HOW: reduce `num_outputs` to "
            "at most the axis extent 3.");
  EXPECT_TRUE(even_split_sizes(1, 0).is_err());
  T x = iota({2, 6});
  T a = out(DT::Float32, {2, 1}), b = out(DT::Float32, {2, 0}), c = out(DT::Float32, {2, 5});
  T sizes = i64({3}, {1, 0, 5});
  ASSERT_TRUE(run(*build("Split", {{"axis", Attr{int64_t{-1}}}}), {&x, &sizes}, {&a, &b, &c}).is_ok());
  EXPECT_EQ(values<float>(a), (std::vector<float>{0, 6}));
  EXPECT_EQ(values<float>(c), (std::vector<float>{1, 2, 3, 4, 5, 7, 8, 9, 10, 11}));
  T x5 = iota({5}), p = out(DT::Float32, {2}), q = out(DT::Float32, {2});
  EXPECT_EQ(fail_text(run(*build("Split", {{"split", Attr{std::vector<int64_t>{2, 2}}}}, 11), {&x5}, {&p, &q})),
            "kernel execution failed: Split: WHAT: split sizes [2, 2] sum to 4, but axis 0 has "
            "extent 5. WHY: the chunks must cover the axis exactly once. HOW: make the split sizes "
            "sum to 5.");
  T x10 = iota({10}), o1 = out(DT::Float32, {4}), o2 = out(DT::Float32, {3}), o3 = out(DT::Float32, {3});
  EXPECT_EQ(fail_text(run(*build("Split", {{"num_outputs", Attr{int64_t{4}}}}), {&x10}, {&o1, &o2, &o3})),
            "kernel execution failed: Split: `num_outputs` must equal the positive output count 3, got 4");
  T neg = i64({2}, {-1, 6});
  EXPECT_EQ(fail_text(run(*build("Split"), {&x10, &neg}, {&o1, &o2})),
            "kernel execution failed: Split: WHAT: `split` entry -1 is negative. WHY: split sizes "
            "must be non-negative. HOW: provide non-negative split sizes.");
  T s = f32({}, {1});
  EXPECT_EQ(fail_text(run(*build("Split"), {&s}, {&o1})),
            "kernel execution failed: Split: WHAT: input 0 is scalar (shape []). WHY: a scalar has "
            "no axis to split. HOW: provide a rank-1-or-higher input.");
  T wrong = out(DT::Float32, {2, 1});
  T e1 = out(DT::Float32, {4}), e2 = out(DT::Float32, {4});
  EXPECT_EQ(fail_text(run(*build("Split"), {&x10}, {&e1, &e2, &wrong})),
            "kernel execution failed: Split: output 2 must have dtype Float32 and shape [2], got "
            "Float32[2, 1]");
  EXPECT_EQ(fail_text(run(*build("Split", {{"axis", Attr{int64_t{2}}}}), {&x}, {&o1})),
            "kernel execution failed: Split: WHAT: axis 2 is out of range for input shape [2, 6] "
            "(rank 2). WHY: the axis must identify an existing dimension. HOW: use an axis in "
            "[-2, 2).");
}

// ---- Concat and Pad ----

TEST(ManipulationConcat, JoinsAndRefuses) {
  auto k = build("Concat", {{"axis", Attr{int64_t{-1}}}});
  T a = iota({2, 3}), b = iota({2, 5}), y = out(DT::Float32, {2, 8});
  ASSERT_TRUE(run(*k, {&a, &b}, {&y}).is_ok());
  EXPECT_EQ(values<float>(y), (std::vector<float>{0, 1, 2, 0, 1, 2, 3, 4, 3, 4, 5, 5, 6, 7, 8, 9}));
  // A strided input and an empty one.
  T bt = iota({5, 2});
  bt.dims = {2, 5};
  bt.strides = {1, 2};
  T e = f32({2, 0}, {}), y2 = out(DT::Float32, {2, 8});
  ASSERT_TRUE(run(*k, {&a, &e, &bt}, {&y2}).is_ok());
  EXPECT_EQ(values<float>(y2), (std::vector<float>{0, 1, 2, 0, 2, 4, 6, 8, 3, 4, 5, 1, 3, 5, 7, 9}));
  T y27 = out(DT::Float32, {2, 7});
  EXPECT_EQ(fail_text(run(*k, {&a, &b}, {&y27})),
            "kernel execution failed: Concat: WHAT: executor supplied output shape [2, 7], but "
            "inputs require [2, 8] for axis 1. WHY: the output must contain every input exactly "
            "once. HOW: allocate the Concat output with shape [2, 8].");
  T bi = make(DT::Int32, {2, 5}, std::vector<int32_t>(10));
  EXPECT_EQ(fail_text(run(*k, {&a, &bi}, {&y})),
            "kernel execution failed: Concat: WHAT: input 1 dtype Int32 differs from output dtype "
            "Float32. WHY: Concat joins tensors of one dtype. HOW: cast input 1 to Float32 before "
            "concatenating along axis 1.");
  T r3 = iota({2, 5, 1});
  EXPECT_EQ(fail_text(run(*k, {&a, &r3}, {&y})),
            "kernel execution failed: Concat: WHAT: input 1 shape [2, 5, 1] has rank 3, but input "
            "0 shape [2, 3] has rank 2. WHY: all inputs must have the same rank. HOW: reshape "
            "input 1 to rank 2 before concatenating along axis 1.");
  T yt = out(DT::Float32, {2, 8});
  yt.strides = {1, 2};
  EXPECT_EQ(fail_text(run(*k, {&a, &b}, {&yt})),
            "kernel execution failed: Concat: WHAT: output shape [2, 8] has non-contiguous strides "
            "[1, 2]. WHY: direct slab copies require a contiguous executor-provided output. HOW: "
            "allocate the Concat output in contiguous row-major layout.");
  T c3 = iota({3, 5});
  EXPECT_EQ(fail_text(run(*k, {&a, &c3}, {&y})),
            "kernel execution failed: Concat: WHAT: input 1 shape [3, 5] is incompatible with "
            "input 0 shape [2, 3] at dimension 0 while concatenating axis 1. WHY: every non-concat "
            "dimension must match. HOW: make dimension 0 equal to 2 for input 1.");
  T y0 = out(DT::Float32, {0, 8});
  T a0 = f32({0, 3}, {}), b0 = f32({0, 5}, {});
  EXPECT_TRUE(run(*k, {&a0, &b0}, {&y0}).is_ok());
}

// Element `i` (row-major over t.dims) of a float tensor read through its strides.
float logical_at(const T& t, uint64_t i) {
  int64_t off = 0;
  for (size_t a = t.dims.size(); a-- > 0;) {
    off += static_cast<int64_t>(i % t.dims[a]) * t.strides[a];
    i /= t.dims[a];
  }
  float v;
  std::memcpy(&v, t.bytes.data() + off * 4, 4);
  return v;
}

// Concat by definition: output element (outer, k, inner) from the input
// whose axis range holds k.
std::vector<float> concat_reference(const std::vector<const T*>& in, size_t axis) {
  uint64_t outer = 1, inner = 1, total_axis = 0;
  for (size_t a = 0; a < axis; ++a) outer *= in[0]->dims[a];
  for (size_t a = axis + 1; a < in[0]->dims.size(); ++a) inner *= in[0]->dims[a];
  for (const T* t : in) total_axis += t->dims[axis];
  std::vector<float> want;
  want.reserve(outer * total_axis * inner);
  for (uint64_t p = 0; p < outer; ++p)
    for (const T* t : in)
      for (uint64_t k = 0; k < t->dims[axis] * inner; ++k)
        want.push_back(logical_at(*t, p * t->dims[axis] * inner + k));
  return want;
}

TEST(ManipulationConcat, OutputPiecesFollowTheHostCopyPlan) {
  // Below 4 MiB (the host-copy threshold) one thread; above, one piece per
  // participant up to eight, never more pieces than units.
  struct Case {
    uint64_t units, unit_bytes, participants, pieces;
  };
  const Case cases[] = {
      {1, 1ull << 30, 8, 1},      {2, 1ull << 21, 8, 2},   {4096, 1024, 8, 8},
      {4095, 1024, 8, 1},         {65536, 64, 4, 4},       {65536, 64, 16, 8},
      {65536, 64, 1, 1},          {3, UINT64_MAX, 8, 3},   {0, 64, 8, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(output_piece_count(c.units, c.unit_bytes, c.participants), c.pieces)
        << c.units << " units of " << c.unit_bytes << " bytes, " << c.participants << " threads";
}

TEST(ManipulationConcat, LargeOutputsSplitOverThePoolMatchTheDefinition) {
  struct Case {
    const char* what;
    std::vector<std::vector<uint64_t>> shapes;
    int64_t axis;
    bool transpose_last;  // the last input read through swapped strides
  };
  // Outputs of 4 MiB and more are split over the pool in cache-line pieces.
  const Case cases[] = {
      {"cache step: a row appended per head", {{1, 32, 256, 128}, {1, 32, 1, 128}}, 2, false},
      {"two halves side by side", {{512, 1024}, {512, 1024}}, 1, false},
      {"one outer block: rows stacked", {{1024, 1024}, {300, 1024}, {1, 1024}}, 0, false},
      {"odd byte counts across pieces", {{3, 333, 1101}, {3, 7, 1101}}, 1, false},
      {"a strided input among dense ones", {{1024, 600}, {1024, 1024}}, 1, true},
      {"small: stays on the calling thread", {{2, 3, 4}, {2, 1, 4}}, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<T> inputs;
    float next = 0;
    for (const auto& dims : c.shapes) {
      // Values distinct across inputs, so a slab from the wrong input shows.
      T t = iota(dims);
      std::vector<float> v = values<float>(t);
      for (float& e : v) e = next++;
      inputs.push_back(f32(dims, v));
    }
    if (c.transpose_last) {
      // Same logical shape, read column-major.
      T& t = inputs.back();
      size_t r = t.dims.size();
      std::vector<int64_t> strides(r);
      int64_t step = 1;
      for (size_t a = 0; a < r; ++a) {
        strides[a] = step;
        step *= static_cast<int64_t>(t.dims[a]);
      }
      t.strides = strides;
    }
    std::vector<const T*> in;
    for (const T& t : inputs) in.push_back(&t);
    size_t axis = static_cast<size_t>(c.axis);
    std::vector<uint64_t> out_dims = c.shapes[0];
    out_dims[axis] = 0;
    for (const auto& dims : c.shapes) out_dims[axis] += dims[axis];
    T y = out(DT::Float32, out_dims);
    ASSERT_TRUE(run(*build("Concat", {{"axis", Attr{c.axis}}}), in, {&y}).is_ok());
    EXPECT_EQ(values<float>(y), concat_reference(in, axis));
  }
}

std::vector<float> pad1(const char* mode, std::vector<int64_t> pads, std::vector<float> data,
                        uint64_t out_len) {
  T x = f32({data.size()}, data), p = i64({pads.size()}, pads), y = out(DT::Float32, {out_len});
  auto r = run(*build("Pad", {{"mode", Attr{std::string(mode)}}}), {&x, &p}, {&y});
  EXPECT_TRUE(r.is_ok()) << fail_text(r);
  return values<float>(y);
}

TEST(ManipulationPad, Modes) {
  EXPECT_EQ(pad1("reflect", {2, 2}, {1, 2, 3}, 7), (std::vector<float>{3, 2, 1, 2, 3, 2, 1}));
  EXPECT_EQ(pad1("edge", {2, 2}, {1, 2, 3}, 7), (std::vector<float>{1, 1, 1, 2, 3, 3, 3}));
  EXPECT_EQ(pad1("wrap", {2, 2}, {1, 2, 3}, 7), (std::vector<float>{2, 3, 1, 2, 3, 1, 2}));
  EXPECT_EQ(pad1("constant", {-1, 0}, {1, 2, 3}, 2), (std::vector<float>{2, 3}));
  EXPECT_EQ(pad1("reflect", {3, 3}, {5}, 7), std::vector<float>(7, 5));
  T x = iota({2, 3}), y = out(DT::Float32, {4, 5});
  ASSERT_TRUE(run(*build("Pad", {{"pads", Attr{std::vector<int64_t>{1, 1, 1, 1}}}, {"value", Attr{1.5f}}}, 2),
                  {&x}, {&y}).is_ok());
  std::vector<float> got = values<float>(y);
  EXPECT_EQ(got[0], 1.5f);
  EXPECT_EQ(got[6], 0.0f);
  EXPECT_EQ(got[13], 5.0f);
  EXPECT_EQ(got[19], 1.5f);
}

TEST(ManipulationPad, ConstantValueIsConverted) {
  T x = iota({2}), p = i64({2}, {1, 0}), c = i64({}, {7}), y = out(DT::Float32, {3});
  ASSERT_TRUE(run(*build("Pad"), {&x, &p, &c}, {&y}).is_ok());
  EXPECT_EQ(values<float>(y), (std::vector<float>{7, 0, 1}));
  T xi = i32({2}, {4, 5}), cf = f32({}, {-2.75f}), yi = out(DT::Int32, {3});
  ASSERT_TRUE(run(*build("Pad"), {&xi, &p, &cf}, {&yi}).is_ok());
  EXPECT_EQ(values<int32_t>(yi), (std::vector<int32_t>{-2, 4, 5}));
  T empty = f32({0}, {});
  EXPECT_EQ(fail_text(run(*build("Pad"), {&x, &p, &empty}, {&y})),
            "kernel execution failed: Pad: WHAT: constant_value holds fewer bytes than one "
            "element. WHY: it must be a scalar of the data dtype. HOW: provide a one-element "
            "constant_value.");
}

TEST(ManipulationPad, Refusals) {
  T x = iota({3}), y = out(DT::Float32, {3});
  T crop = i64({2}, {-2, -2});
  EXPECT_EQ(fail_text(run(*build("Pad"), {&x, &crop}, {&y})),
            "kernel execution failed: Pad: WHAT: axis 0 pads -2/-2 crop past extent 3. WHY: the "
            "padded extent -1 is negative. HOW: use pads whose crop does not exceed the input "
            "extent.");
  T empty = f32({0}, {}), two = i64({2}, {1, 1});
  T y2 = out(DT::Float32, {2});
  EXPECT_EQ(fail_text(run(*build("Pad", {{"mode", Attr{std::string("reflect")}}}), {&empty, &two}, {&y2})),
            "kernel execution failed: Pad: WHAT: Reflect mode needs a non-empty axis 0 to sample "
            "from. WHY: reflect/edge/wrap read existing elements. HOW: use constant mode for empty "
            "axes.");
  T x2 = iota({2, 3}), three = i64({3}, {1, 1, 1});
  EXPECT_EQ(fail_text(run(*build("Pad"), {&x2, &three}, {&y})),
            "kernel execution failed: Pad: WHAT: `pads` has 3 entries but 2 axes need 4. WHY: "
            "`pads` is [begin.., end..], two per padded axis. HOW: provide 4 pad values.");
  auto bad = create("Pad", {{"mode", Attr{std::string("Reflect")}}});
  ASSERT_TRUE(bad.is_err());
  EXPECT_EQ(bad.error().display(),
            "kernel execution failed: Pad: WHAT: unknown mode Reflect. WHY: only "
            "constant/reflect/edge/wrap are defined. HOW: use one of those four modes.");
  // Amounts whose sum leaves 64 bits are refused before anything is sized.
  T huge = i64({2}, {std::numeric_limits<int64_t>::max(), 1});
  EXPECT_TRUE(run(*build("Pad"), {&x, &huge}, {&y}).is_err());
  T axes = i64({1}, {3}), pads1 = i64({2}, {1, 1});
  T none = absent();
  EXPECT_EQ(fail_text(run(*build("Pad"), {&x, &pads1, &none, &axes}, {&y})),
            "kernel execution failed: Pad: WHAT: axis 3 is out of range for rank 1. WHY: each "
            "padded axis must exist. HOW: use axes in [-1, 1).");
}

// ---- Gathers ----

TEST(ManipulationGather, RowCopyAndStaged) {
  auto k = build("Gather");
  T data = iota({3, 2}), idx = i64({2}, {-3, 2}), y = out(DT::Float32, {2, 2});
  ASSERT_TRUE(run(*k, {&data, &idx}, {&y}).is_ok());
  EXPECT_EQ(values<float>(y), (std::vector<float>{0, 1, 4, 5}));
  T bad = i64({2}, {0, 3}), y0 = out(DT::Float32, {2, 2});
  std::vector<uint8_t> before = y0.bytes;
  EXPECT_EQ(fail_text(run(*k, {&data, &bad}, {&y0})),
            "kernel execution failed: Gather: index 3 out of range for axis dim 3");
  EXPECT_EQ(y0.bytes, before);
  T most_negative = i64({1}, {std::numeric_limits<int64_t>::min()}), y1 = out(DT::Float32, {1, 2});
  EXPECT_EQ(fail_text(run(*k, {&data, &most_negative}, {&y1})),
            "kernel execution failed: Gather: index -9223372036854775808 out of range for axis dim 3");
  T empty = i64({0}, {}), ye = out(DT::Float32, {0, 2}), wrong = out(DT::Float32, {1, 2});
  EXPECT_TRUE(run(*k, {&data, &empty}, {&ye}).is_ok());
  EXPECT_EQ(fail_text(run(*k, {&data, &empty}, {&wrong})),
            "kernel execution failed: Gather: axis-0 destination has 2 elements, expected 0 for 0 "
            "indices and 2 elements per row");
  // Axis 1, a scalar index.
  T scalar = i32({}, {1}), col = out(DT::Float32, {3});
  ASSERT_TRUE(run(*build("Gather", {{"axis", Attr{int64_t{1}}}}), {&data, &scalar}, {&col}).is_ok());
  EXPECT_EQ(values<float>(col), (std::vector<float>{1, 3, 5}));
  // A size-1 dim with an odd stride takes the staged path with the same result.
  T odd = iota({3, 2});
  odd.dims = {3, 1, 2};
  odd.strides = {2, 7, 1};
  T y3 = out(DT::Float32, {2, 1, 2});
  ASSERT_TRUE(run(*k, {&odd, &idx}, {&y3}).is_ok());
  EXPECT_EQ(values<float>(y3), (std::vector<float>{0, 1, 4, 5}));
  T s = f32({}, {1});
  EXPECT_EQ(fail_text(run(*k, {&s, &idx}, {&y})),
            "kernel execution failed: Gather: data must have rank >= 1");
  EXPECT_EQ(fail_text(run(*build("Gather", {{"axis", Attr{int64_t{2}}}}), {&data, &idx}, {&y})),
            "kernel execution failed: Gather: axis 2 out of range for rank 2");
  // No outer block: nothing is copied and no index is checked.
  T none = f32({0, 3}, {}), yn = out(DT::Float32, {0, 2});
  EXPECT_TRUE(run(*build("Gather", {{"axis", Attr{int64_t{1}}}}), {&none, &bad}, {&yn}).is_ok());
}

TEST(ManipulationGather, LargeGathersSplitOverThePoolMatchTheDefinition) {
  struct Case {
    const char* what;
    std::vector<uint64_t> dims;
    int64_t axis;
    uint64_t count;  // indices, drawn with repeats and negative forms
    bool strided;    // data read through column-major strides
  };
  // Outputs of 4 MiB and more are split over the pool in whole rows.
  const Case cases[] = {
      {"embedding rows", {4000, 1024}, 0, 1100, false},
      {"columns of a contiguous table", {1024, 2000}, 1, 1500, false},
      {"middle axis", {4, 900, 1024}, 1, 300, false},
      {"strided table", {2000, 1024}, 0, 1100, true},
      {"small: stays on the calling thread", {5, 3}, 0, 7, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    T data = iota(c.dims);
    if (c.strided) {
      std::vector<int64_t> strides(c.dims.size());
      int64_t step = 1;
      for (size_t a = 0; a < c.dims.size(); ++a) {
        strides[a] = step;
        step *= static_cast<int64_t>(c.dims[a]);
      }
      data.strides = strides;
    }
    size_t axis = static_cast<size_t>(c.axis);
    uint64_t d = c.dims[axis];
    std::vector<int64_t> raw(c.count);
    std::vector<uint64_t> pos(c.count);
    for (uint64_t j = 0; j < c.count; ++j) {
      pos[j] = (j * 7919 + 13) % d;
      raw[j] = j % 3 == 0 ? static_cast<int64_t>(pos[j]) - static_cast<int64_t>(d) : static_cast<int64_t>(pos[j]);
    }
    T idx = i64({c.count}, raw);
    uint64_t outer = 1, inner = 1;
    for (size_t a = 0; a < axis; ++a) outer *= c.dims[a];
    for (size_t a = axis + 1; a < c.dims.size(); ++a) inner *= c.dims[a];
    std::vector<float> want;
    for (uint64_t o = 0; o < outer; ++o)
      for (uint64_t j = 0; j < c.count; ++j)
        for (uint64_t i = 0; i < inner; ++i) want.push_back(logical_at(data, (o * d + pos[j]) * inner + i));
    std::vector<uint64_t> out_dims(c.dims.begin(), c.dims.begin() + c.axis);
    out_dims.push_back(c.count);
    out_dims.insert(out_dims.end(), c.dims.begin() + c.axis + 1, c.dims.end());
    T y = out(DT::Float32, out_dims);
    auto r = run(*build("Gather", {{"axis", Attr{c.axis}}}), {&data, &idx}, {&y});
    ASSERT_TRUE(r.is_ok()) << fail_text(r);
    EXPECT_EQ(values<float>(y), want);
  }
}

TEST(ManipulationGather, Elements) {
  auto k = build("GatherElements", {{"axis", Attr{int64_t{1}}}});
  T data = iota({2, 2}), idx = i64({2, 3}, {0, 0, -1, 1, 0, 1}), y = out(DT::Float32, {2, 3});
  // Along the axis the index dim is free; elsewhere it may not exceed the data.
  T d3 = iota({2, 3});
  T idx2 = i64({2, 2}, {0, 0, 1, 0});
  T y2 = out(DT::Float32, {2, 2});
  ASSERT_TRUE(run(*k, {&d3, &idx2}, {&y2}).is_ok());
  EXPECT_EQ(values<float>(y2), (std::vector<float>{0, 0, 4, 3}));
  ASSERT_TRUE(run(*k, {&data, &idx}, {&y}).is_ok());
  EXPECT_EQ(values<float>(y), (std::vector<float>{0, 0, 1, 3, 2, 3}));
  T big = i64({3, 1}, {0, 0, 0}), yb = out(DT::Float32, {3, 1});
  EXPECT_EQ(fail_text(run(*k, {&data, &big}, {&yb})),
            "kernel execution failed: GatherElements: indices dimension 3 exceeds data dimension 2 "
            "at axis 0");
  T bad = i64({2, 1}, {0, 2}), y21 = out(DT::Float32, {2, 1});
  EXPECT_EQ(fail_text(run(*k, {&data, &bad}, {&y21})),
            "kernel execution failed: GatherElements: index 2 out of range at axis 1");
  T s = f32({}, {1}), si = i64({}, {0}), ys = out(DT::Float32, {});
  EXPECT_EQ(fail_text(run(*k, {&s, &si}, {&ys})),
            "kernel execution failed: GatherElements: axis out of range");
}

TEST(ManipulationGather, Nd) {
  T data = iota({2, 3}), idx = i64({1, 2}, {1, -1}), y = out(DT::Float32, {1});
  ASSERT_TRUE(run(*build("GatherND"), {&data, &idx}, {&y}).is_ok());
  EXPECT_EQ(values<float>(y), std::vector<float>{5});
  // Batched, rows selected per batch.
  T idx_b = i64({2, 1}, {2, 0}), yb = out(DT::Float32, {2});
  ASSERT_TRUE(run(*build("GatherND", {{"batch_dims", Attr{int64_t{1}}}}), {&data, &idx_b}, {&yb}).is_ok());
  EXPECT_EQ(values<float>(yb), (std::vector<float>{2, 3}));
  // Tuple length 0 repeats each batch's slice.
  T idx0 = i64({2, 0}, {}), y0 = out(DT::Float32, {2, 2, 3});
  ASSERT_TRUE(run(*build("GatherND"), {&data, &idx0}, {&y0}).is_ok());
  EXPECT_EQ(values<float>(y0), (std::vector<float>{0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(fail_text(run(*build("GatherND", {{"batch_dims", Attr{int64_t{-1}}}}), {&data, &idx}, {&y})),
            "kernel execution failed: GatherND: invalid batch_dims");
  EXPECT_EQ(fail_text(run(*build("GatherND", {{"batch_dims", Attr{int64_t{2}}}}), {&data, &idx}, {&y})),
            "kernel execution failed: GatherND: invalid batch_dims");
  T oob = i64({1, 2}, {1, 3});
  EXPECT_EQ(fail_text(run(*build("GatherND"), {&data, &oob}, {&y})),
            "kernel execution failed: GatherND: index 3 out of range at tuple dimension 1");
  T longer = i64({1, 3}, {0, 0, 0});
  EXPECT_EQ(fail_text(run(*build("GatherND"), {&data, &longer}, {&y})),
            "kernel execution failed: GatherND: index tuple is longer than data suffix rank");
}

}  // namespace
}  // namespace dovra::ep_cpu
