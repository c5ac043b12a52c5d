// Equal, the ordered comparisons, And/Or/Xor/Not, the bitwise operators and
// BitShift through the CPU provider's registry: predicates per element
// type, broadcasting, the vector body against the scalar one, and refusals.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>

#include "dovra-ep-cpu/cpu_provider.hpp"
#include "dovra-ep-cpu/kernels/compare/compare.hpp"
#include "dovra-ep-cpu/kernels/convert/convert.hpp"
#include "dovra-ir/graph.hpp"
#include "dovra-support/cpu_features.hpp"
#include "kernel_test_tensors.hpp"

namespace dovra::ep_cpu {
namespace {

using DT = ir::DataType;

struct Tensor {
  DT dtype;
  std::vector<uint64_t> dims;
  std::vector<uint8_t> bytes;
  std::vector<int64_t> strides = {};
};

using kernel_test::row_major;

template <class C>
Tensor tensor(DT dtype, std::vector<uint64_t> dims, const std::vector<C>& v) {
  Tensor t{dtype, dims, std::vector<uint8_t>(v.size() * sizeof(C) + 1)};
  if (!v.empty()) std::memcpy(t.bytes.data(), v.data(), v.size() * sizeof(C));
  return t;
}

Tensor output(DT dtype, std::vector<uint64_t> dims) {
  uint64_t n = 1;
  for (uint64_t d : dims) n *= d;
  return Tensor{dtype, dims, std::vector<uint8_t>(n * *ep::fixed_element_size(dtype) + 1, 0xab)};
}

template <class C>
std::vector<C> values_of(const Tensor& t) {
  std::vector<C> v((t.bytes.size() - 1) / sizeof(C));
  if (!v.empty()) std::memcpy(v.data(), t.bytes.data(), v.size() * sizeof(C));
  return v;
}

ep::EpResult<void> run(const char* op, std::vector<Tensor*> in, Tensor& out,
                       std::map<std::string, ir::AttributeValue> attrs = {}) {
  static auto provider = cpu_provider_new();
  ir::Node node;
  node.op_type = op;
  node.attributes = std::move(attrs);
  auto k = provider->create_kernel(node, {}, 21);
  if (k.is_err()) return support::err(k.error());
  std::vector<ep::TensorView> views;
  for (Tensor* t : in) {
    if (t->strides.empty()) t->strides = row_major(t->dims);
    views.push_back(ep::TensorView::over(t->dtype, t->dims, t->strides, t->bytes.data(), t->bytes.size()));
  }
  out.strides = row_major(out.dims);
  auto o = ep::TensorViewMut::over(out.dtype, out.dims, out.strides, out.bytes.data(), out.bytes.size());
  return k.value()->execute(views, std::span<ep::TensorViewMut>(&o, 1));
}

// A binary op over two same-shape vectors, read back as bytes of type R.
template <class R = uint8_t, class C>
std::vector<R> binary(const char* op, DT dt, const std::vector<C>& a, const std::vector<C>& b,
                      DT out_dt = DT::Bool, std::map<std::string, ir::AttributeValue> attrs = {}) {
  Tensor x = tensor(dt, {a.size()}, a), y = tensor(dt, {b.size()}, b);
  Tensor out = output(out_dt, {a.size()});
  auto r = run(op, {&x, &y}, out, std::move(attrs));
  EXPECT_TRUE(r.is_ok()) << op << ": " << r.error().display();
  return values_of<R>(out);
}

using Bytes = std::vector<uint8_t>;

TEST(CompareOps, FloatPredicatesFollowIeee) {
  const float nan = NAN, inf = INFINITY;
  std::vector<float> a = {nan, -0.0f, inf, nan, 1.0f, -0.0f, 2.0f};
  std::vector<float> b = {nan, 0.0f, inf, 1.0f, nan, 0.0f, 1.0f};
  EXPECT_EQ(binary("Equal", DT::Float32, a, b), (Bytes{0, 1, 1, 0, 0, 1, 0}));
  EXPECT_EQ(binary("Greater", DT::Float32, a, b), (Bytes{0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(binary("GreaterOrEqual", DT::Float32, a, b), (Bytes{0, 1, 1, 0, 0, 1, 1}));
  EXPECT_EQ(binary("Less", DT::Float32, a, b), (Bytes{0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(binary("LessOrEqual", DT::Float32, a, b), (Bytes{0, 1, 1, 0, 0, 1, 0}));
  std::vector<double> da(a.begin(), a.end()), db(b.begin(), b.end());
  EXPECT_EQ(binary("GreaterOrEqual", DT::Float64, da, db), (Bytes{0, 1, 1, 0, 0, 1, 1}));
}

TEST(CompareOps, HalfPatternsCompareLikeTheirValues) {
  std::vector<uint16_t> all;
  std::mt19937 rng(9);
  for (int i = 0; i < 3000; ++i) all.push_back(static_cast<uint16_t>(rng()));
  for (uint16_t v : {0x0000, 0x8000, 0x7c00, 0xfc00, 0x7c01, 0x7f80, 0x7f81, 0x3c00, 0xbc00, 0x7bff})
    all.push_back(v);
  std::vector<uint16_t> a, b;
  for (size_t i = 0; i < all.size(); ++i)
    for (size_t j : {i, (i * 7 + 3) % all.size(), all.size() - 1 - i}) {
      a.push_back(all[i]);
      b.push_back(all[j]);
    }
  const char* ops[] = {"Equal", "Greater", "GreaterOrEqual", "Less", "LessOrEqual"};
  auto ieee = [](int op, float x, float y) -> uint8_t {
    switch (op) {
      case 0: return x == y;
      case 1: return x > y;
      case 2: return x >= y;
      case 3: return x < y;
      default: return x <= y;
    }
  };
  for (DT dt : {DT::Float16, DT::BFloat16})
    for (int op = 0; op < 5; ++op) {
      Bytes got = binary(ops[op], dt, a, b);
      for (size_t i = 0; i < a.size(); ++i) {
        auto widen = [&](uint16_t h) {
          return dt == DT::Float16 ? f16_to_f32_value(h) : bf16_to_f32_value(h);
        };
        ASSERT_EQ(got[i], ieee(op, widen(a[i]), widen(b[i])))
            << ops[op] << " " << ir::data_type_name(dt) << " " << a[i] << " " << b[i];
      }
    }
  // 0x7c01 is a NaN in binary16 but an ordinary number in bfloat16.
  EXPECT_EQ(binary("Equal", DT::BFloat16, std::vector<uint16_t>{0x7c01}, std::vector<uint16_t>{0x7c01}),
            Bytes{1});
}

TEST(CompareOps, IntegersCompareAsTheirOwnType) {
  EXPECT_EQ(binary("Greater", DT::Int8, std::vector<int8_t>{-1}, std::vector<int8_t>{1}), Bytes{0});
  EXPECT_EQ(binary("Greater", DT::Uint8, std::vector<uint8_t>{255}, std::vector<uint8_t>{1}), Bytes{1});
  EXPECT_EQ(binary("Less", DT::Int64, std::vector<int64_t>{INT64_MIN, 5}, std::vector<int64_t>{0, 5}),
            (Bytes{1, 0}));
  EXPECT_EQ(binary("LessOrEqual", DT::Uint64, std::vector<uint64_t>{UINT64_MAX, 5}, std::vector<uint64_t>{0, 5}),
            (Bytes{0, 1}));
  EXPECT_EQ(binary("Equal", DT::Uint32, std::vector<uint32_t>{7, 8}, std::vector<uint32_t>{7, 9}), (Bytes{1, 0}));
}

TEST(CompareOps, BroadcastsAndKeepsOperandOrder) {
  // [3, 1] against [4] into [3, 4]: out[i][j] = a[i] < b[j].
  Tensor a = tensor(DT::Int32, {3, 1}, std::vector<int32_t>{1, 2, 3});
  Tensor b = tensor(DT::Int32, {4}, std::vector<int32_t>{0, 1, 2, 3});
  Tensor out = output(DT::Bool, {3, 4});
  ASSERT_TRUE(run("Less", {&a, &b}, out).is_ok());
  EXPECT_EQ(values_of<uint8_t>(out), (Bytes{0, 0, 1, 1, 0, 0, 0, 1, 0, 0, 0, 0}));
  // A scalar input 0 against a full input 1, and rank zero on both sides.
  Tensor s = tensor(DT::Float32, {}, std::vector<float>{1.5f});
  Tensor v = tensor(DT::Float32, {3}, std::vector<float>{1, 1.5f, 2});
  Tensor o3 = output(DT::Bool, {3});
  ASSERT_TRUE(run("Greater", {&s, &v}, o3).is_ok());
  EXPECT_EQ(values_of<uint8_t>(o3), (Bytes{1, 0, 0}));
  Tensor o0 = output(DT::Bool, {});
  ASSERT_TRUE(run("GreaterOrEqual", {&s, &s}, o0).is_ok());
  EXPECT_EQ(values_of<uint8_t>(o0), Bytes{1});
  // A transposed input 0 reads in logical order.
  Tensor t = tensor(DT::Float32, {2, 2}, std::vector<float>{1, 2, 3, 4});
  t.strides = {1, 2};  // logical [[1, 3], [2, 4]]
  Tensor c = tensor(DT::Float32, {2}, std::vector<float>{2, 3});
  Tensor o4 = output(DT::Bool, {2, 2});
  ASSERT_TRUE(run("Equal", {&t, &c}, o4).is_ok());
  EXPECT_EQ(values_of<uint8_t>(o4), (Bytes{0, 1, 1, 0}));
  // An empty output still tests both inputs' dims.
  Tensor e = tensor(DT::Int32, {2, 0}, std::vector<int32_t>{});
  Tensor oe = output(DT::Bool, {2, 0});
  ASSERT_TRUE(run("Equal", {&e, &e}, oe).is_ok());
  Tensor bad = tensor(DT::Int32, {2, 3}, std::vector<int32_t>(6));
  Tensor o24 = output(DT::Bool, {2, 4});
  EXPECT_EQ(run("Equal", {&bad, &bad}, o24).error().display(), "broadcast incompatible: [2, 3] vs [2, 4]");
}

TEST(CompareOps, VectorBodyMatchesScalarBody) {
  std::mt19937 rng(1);
  std::vector<float> a, b;
  for (int i = 0; i < 1000; ++i) {
    float pool[] = {NAN, -0.0f, 0.0f, INFINITY, 1.0f, static_cast<float>(rng() % 5)};
    a.push_back(pool[rng() % 6]);
    b.push_back(pool[rng() % 6]);
  }
  for (const CompareVariant& v : compare_variants()) {
    if (v.tier > support::detected_isa_tier()) continue;
    for (auto op : {CompareOp::Equal, CompareOp::Greater, CompareOp::GreaterOrEqual, CompareOp::Less,
                    CompareOp::LessOrEqual})
      for (uint64_t step : {0, 1})
        for (uint64_t n : {1, 31, 32, 33, 999}) {
          Bytes want(n, 7), got(n, 9);
          f32_compare__scalar(op, a.data(), b.data(), step, want.data(), n);
          v.f32_compare(op, a.data(), b.data(), step, got.data(), n);
          ASSERT_EQ(got, want) << v.name << " op " << int(op) << " step " << step << " n " << n;
        }
  }
}

TEST(CompareOps, RefusalsUseTheirMessages) {
  Tensor i32 = tensor(DT::Int32, {1}, std::vector<int32_t>{1});
  Tensor i64 = tensor(DT::Int64, {1}, std::vector<int64_t>{1});
  Tensor f32 = tensor(DT::Float32, {1}, std::vector<float>{1});
  Tensor bl = tensor(DT::Bool, {1}, std::vector<uint8_t>{1});
  Tensor out = output(DT::Bool, {1}), fout = output(DT::Float32, {1});
  EXPECT_EQ(run("Less", {&i32, &i64}, out).error().display(),
            "kernel execution failed: Less: all operands must share one dtype (WHAT: got a Int64 "
            "operand alongside Int32). WHY: ONNX elementwise ops are homogeneous — mixed-dtype "
            "inputs are undefined. HOW: insert a `Cast` so every operand is Int32.");
  EXPECT_TRUE(run("Equal", {&bl, &f32}, out).error().display().find("got a Float32 operand alongside Bool") !=
              std::string::npos);
  EXPECT_TRUE(run("Greater", {&bl, &bl}, out).error().display().starts_with(
      "kernel execution failed: Greater: unsupported element type Bool"));
  EXPECT_EQ(run("Less", {&f32, &f32}, fout).error().display(),
            "kernel execution failed: Less: requires a Bool output, got Float32. WHY: ONNX "
            "comparisons produce boolean truth values. HOW: declare the output tensor as Bool.");
  EXPECT_EQ(run("Equal", {&f32}, out).error().display(),
            "kernel execution failed: Equal: expected 2..=2 inputs, got 1");
}

TEST(LogicalOps, BytesAreTruthValues) {
  Bytes a = {2, 0, 1, 255, 0}, b = {1, 1, 0, 255, 0};
  EXPECT_EQ(binary("And", DT::Bool, a, b), (Bytes{1, 0, 0, 1, 0}));
  EXPECT_EQ(binary("Or", DT::Bool, a, b), (Bytes{1, 1, 1, 1, 0}));
  EXPECT_EQ(binary("Xor", DT::Bool, a, b), (Bytes{0, 1, 1, 0, 0}));
  EXPECT_EQ(binary("Equal", DT::Bool, a, b), (Bytes{1, 0, 0, 1, 1}));
  // Not over 8-byte words and a tail, into an output of another shape.
  Bytes in = {0, 1, 2, 0, 255, 0, 0, 3, 0, 7, 0};
  Tensor x = tensor(DT::Bool, {11}, in);
  Tensor out = output(DT::Bool, {11});
  ASSERT_TRUE(run("Not", {&x}, out).is_ok());
  EXPECT_EQ(values_of<uint8_t>(out), (Bytes{1, 0, 0, 1, 0, 1, 1, 0, 1, 0, 1}));
  Tensor m = tensor(DT::Bool, {2, 3}, Bytes{1, 0, 1, 0, 1, 0});
  Tensor six = output(DT::Bool, {6}), five = output(DT::Bool, {5});
  EXPECT_TRUE(run("Not", {&m}, six).is_ok());
  EXPECT_EQ(run("Not", {&m}, five).error().display(),
            "kernel execution failed: output byte count 5 does not match produced 6");
  // And of [2, 3] and [3] applies input 1 to both rows; into [3, 2] it fails on input 0.
  Tensor r = tensor(DT::Bool, {3}, Bytes{1, 1, 0});
  Tensor o23 = output(DT::Bool, {2, 3}), o32 = output(DT::Bool, {3, 2});
  ASSERT_TRUE(run("And", {&m, &r}, o23).is_ok());
  EXPECT_EQ(values_of<uint8_t>(o23), (Bytes{1, 0, 0, 0, 1, 0}));
  EXPECT_EQ(run("And", {&m, &r}, o32).error().display(), "broadcast incompatible: [2, 3] vs [3, 2]");
  Tensor f = tensor(DT::Float32, {3}, std::vector<float>{1, 2, 3});
  EXPECT_EQ(run("Or", {&m, &f}, o23).error().display(),
            "kernel execution failed: Or: requires Bool inputs and output, got inputs Bool/Float32 "
            "and output Bool. WHY: ONNX logical ops are defined only on booleans. HOW: feed Bool tensors.");
  EXPECT_EQ(run("Not", {&m, &m}, six).error().display(),
            "kernel execution failed: Not: expected 1..=1 inputs, got 2");
}

TEST(BitwiseOps, CombineComplementAndShift) {
  EXPECT_EQ(binary<int8_t>("BitwiseAnd", DT::Int8, std::vector<int8_t>{-1}, std::vector<int8_t>{15}, DT::Int8),
            std::vector<int8_t>{15});
  EXPECT_EQ(binary<uint64_t>("BitwiseXor", DT::Uint64, std::vector<uint64_t>{~0ull}, std::vector<uint64_t>{1}, DT::Uint64),
            std::vector<uint64_t>{~1ull});
  Tensor m = tensor(DT::Uint16, {2, 2}, std::vector<uint16_t>{1, 2, 4, 8});
  Tensor v = tensor(DT::Uint16, {2}, std::vector<uint16_t>{3, 3});
  Tensor o = output(DT::Uint16, {2, 2});
  ASSERT_TRUE(run("BitwiseOr", {&m, &v}, o).is_ok());
  EXPECT_EQ(values_of<uint16_t>(o), (std::vector<uint16_t>{3, 3, 7, 11}));
  Tensor u8 = tensor(DT::Uint8, {1}, std::vector<uint8_t>{0});
  Tensor ni8 = output(DT::Int8, {1}), nu8 = output(DT::Uint8, {1});
  ASSERT_TRUE(run("BitwiseNot", {&u8}, nu8).is_ok());
  EXPECT_EQ(values_of<uint8_t>(nu8), std::vector<uint8_t>{255});
  EXPECT_EQ(run("BitwiseNot", {&u8}, ni8).error().display(),
            "kernel execution failed: BitwiseNot: output dtype Int8 must match input dtype Uint8");
  Tensor i32 = tensor(DT::Int32, {1}, std::vector<int32_t>{1});
  Tensor i64 = tensor(DT::Int64, {1}, std::vector<int64_t>{1});
  Tensor o32 = output(DT::Int32, {1});
  EXPECT_TRUE(run("BitwiseOr", {&i32, &i64}, o32).error().display().find(
                  "BitwiseOr: all operands must share one dtype (WHAT: got a Int64 operand alongside Int32)") !=
              std::string::npos);
  Tensor f32 = tensor(DT::Float32, {1}, std::vector<float>{1});
  Tensor of = output(DT::Float32, {1});
  EXPECT_TRUE(run("BitwiseNot", {&f32}, of).error().display().starts_with(
      "kernel execution failed: BitwiseNot: unsupported element type Float32"));

  using A = std::map<std::string, ir::AttributeValue>;
  A left{{"direction", ir::AttributeValue{std::string("LEFT")}}};
  A right{{"direction", ir::AttributeValue{std::string("RIGHT")}}};
  EXPECT_EQ(binary<uint8_t>("BitShift", DT::Uint8, Bytes{1, 1, 1, 200}, Bytes{7, 8, 255, 1}, DT::Uint8, left),
            (Bytes{128, 0, 0, 144}));
  EXPECT_EQ(binary<uint8_t>("BitShift", DT::Uint8, Bytes{200}, Bytes{9}, DT::Uint8, right), Bytes{0});
  EXPECT_EQ(binary<uint32_t>("BitShift", DT::Uint32, std::vector<uint32_t>{2147483648u, 2147483648u},
                             std::vector<uint32_t>{31, 32}, DT::Uint32, right),
            (std::vector<uint32_t>{1, 0}));
  EXPECT_EQ(binary<uint64_t>("BitShift", DT::Uint64, std::vector<uint64_t>{1, 1, 1},
                             std::vector<uint64_t>{63, 64, ~0ull}, DT::Uint64, left),
            (std::vector<uint64_t>{1ull << 63, 0, 0}));
  Tensor out = output(DT::Int32, {1});
  EXPECT_TRUE(run("BitShift", {&i32, &i32}, out, left).error().display().starts_with(
      "kernel execution failed: BitShift: unsupported element type Int32"));
  Tensor a8 = tensor(DT::Uint8, {1}, Bytes{1});
  Tensor wrong = output(DT::Uint16, {1});
  EXPECT_EQ(run("BitShift", {&a8, &a8}, wrong, left).error().display(),
            "kernel execution failed: BitShift: output dtype must match input dtype");
  EXPECT_EQ(run("BitShift", {&a8, &a8}, out, A{{"direction", ir::AttributeValue{std::string("left")}}})
                .error().display(),
            "kernel execution failed: BitShift: direction attribute must be LEFT or RIGHT");
  EXPECT_EQ(run("BitShift", {&a8, &a8}, out, A{{"direction", ir::AttributeValue{int64_t{0}}}})
                .error().display(),
            "kernel execution failed: BitShift: direction attribute is required");
}

}  // namespace
}  // namespace dovra::ep_cpu
