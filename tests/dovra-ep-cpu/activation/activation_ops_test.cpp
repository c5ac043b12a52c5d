// The activation, GELU and unary-math kernels built through the CPU
// provider's registry: values against the onnx reference evaluator, the
// output paths (Float32 direct, half-precision staging, strided and in-place
// scratch), Float64 in double precision, and the messages of refused calls.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include "dovra-ep-cpu/cpu_provider.hpp"
#include "dovra-ep-cpu/kernels/convert/convert.hpp"
#include "dovra-ep-cpu/kernels/unary/erf_f64.hpp"
#include "dovra-ir/graph.hpp"
#include "dovra-support/cpu_features.hpp"

namespace dovra::ep_cpu {
namespace {

using DT = ir::DataType;
using Attr = ir::AttributeValue;
using Attrs = std::map<std::string, Attr>;

std::unique_ptr<ep::Kernel> build(const char* op, const char* domain, uint64_t opset,
                                  Attrs attrs = {}) {
  static auto provider = cpu_provider_new();
  ir::Node node;
  node.name = "n";
  node.op_type = op;
  node.domain = domain;
  node.attributes = std::move(attrs);
  auto k = provider->create_kernel(node, {}, opset);
  EXPECT_TRUE(k.is_ok()) << op << ": " << (k.is_ok() ? "" : k.error().display());
  return k.is_ok() ? std::move(k).value() : nullptr;
}

// A row-major buffer of one element type; views over it.
template <class T>
struct Buf {
  DT dtype;
  std::vector<uint64_t> dims;
  std::vector<int64_t> strides;
  std::vector<T> data;
  ep::TensorView view() const {
    return ep::TensorView::over(dtype, dims, strides, data.data(), data.size() * sizeof(T));
  }
  ep::TensorViewMut view_mut() {
    return ep::TensorViewMut::over(dtype, dims, strides, data.data(), data.size() * sizeof(T));
  }
};

template <class T>
Buf<T> vec1(DT dtype, std::vector<T> values) {
  uint64_t n = values.size();
  return Buf<T>{dtype, {n}, {1}, std::move(values)};
}

template <class I, class O>
ep::EpResult<void> run(const ep::Kernel& k, const Buf<I>& in, Buf<O>& out) {
  ep::TensorView v = in.view();
  ep::TensorViewMut o = out.view_mut();
  return k.execute(std::span<const ep::TensorView>(&v, 1), std::span<ep::TensorViewMut>(&o, 1));
}

std::string error_of(const ep::EpResult<void>& r) { return r.is_ok() ? "" : r.error().display(); }

const std::vector<float> kX = {-3.0f, -1.0f, -0.25f, 0.0f, 0.5f, 1.0f, 2.0f, 4.0f};

struct Case {
  const char* op;
  const char* domain;
  uint64_t opset;
  Attrs attrs;
  std::vector<float> expect;  // onnx reference evaluator on kX
};

std::vector<Case> cases() {
  return {
      {"Elu", "", 13, {{"alpha", Attr{0.7f}}}, {-0.6651490330696106f, -0.44248437881469727f, -0.1548394411802292f, 0.0f, 0.5f, 1.0f, 2.0f, 4.0f}},
      {"LeakyRelu", "", 13, {{"alpha", Attr{0.2f}}}, {-0.6000000238418579f, -0.20000000298023224f, -0.05000000074505806f, 0.0f, 0.5f, 1.0f, 2.0f, 4.0f}},
      {"HardSigmoid", "", 13, {{"alpha", Attr{0.3f}}, {"beta", Attr{0.4f}}}, {0.0f, 0.09999999403953552f, 0.32499998807907104f, 0.4000000059604645f, 0.550000011920929f, 0.7000000476837158f, 1.0f, 1.0f}},
      {"Selu", "", 13, {}, {-1.670568823814392f, -1.1113307476043701f, -0.38889017701148987f, 0.0f, 0.5253505110740662f, 1.0507010221481323f, 2.1014020442962646f, 4.202804088592529f}},
      {"ThresholdedRelu", "", 13, {{"alpha", Attr{0.5f}}}, {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 2.0f, 4.0f}},
      {"Celu", "", 13, {{"alpha", Attr{2.0f}}}, {-1.5537396669387817f, -0.7869386672973633f, -0.2350061982870102f, 0.0f, 0.5f, 1.0f, 2.0f, 4.0f}},
      {"Mish", "", 18, {}, {-0.14564746618270874f, -0.30340147018432617f, -0.12992696464061737f, 0.0f, 0.37524518370628357f, 0.8650984168052673f, 1.9439588785171509f, 3.997412919998169f}},
      {"Swish", "", 24, {{"alpha", Attr{2.0f}}}, {-0.007417869754135609f, -0.11920293420553207f, -0.09438516944646835f, 0.0f, 0.36552929878234863f, 0.8807970285415649f, 1.9640275239944458f, 3.9986586570739746f}},
      {"Relu", "", 13, {}, {0.0f, 0.0f, 0.0f, 0.0f, 0.5f, 1.0f, 2.0f, 4.0f}},
      {"Gelu", "", 20, {}, {-0.0040496885776519775f, -0.15865525603294373f, -0.10032341629266739f, 0.0f, 0.3457312285900116f, 0.8413447141647339f, 1.9544997215270996f, 3.999873161315918f}},
      {"Gelu", "", 20, {{"approximate", Attr{std::string("tanh")}}}, {-0.003637343645095825f, -0.15880799293518066f, -0.10032464563846588f, 0.0f, 0.3457140028476715f, 0.8411920070648193f, 1.9545977115631104f, 3.999929904937744f}},
      {"Gelu", "com.microsoft", 1, {}, {-0.0040496885776519775f, -0.15865525603294373f, -0.10032341629266739f, 0.0f, 0.3457312285900116f, 0.8413447141647339f, 1.9544997215270996f, 3.999873161315918f}},
      {"Softplus", "", 13, {}, {0.04858735203742981f, 0.3132616877555847f, 0.575939416885376f, 0.6931471824645996f, 0.9740769863128662f, 1.3132617473602295f, 2.1269280910491943f, 4.0181498527526855f}},
      {"Sigmoid", "", 13, {}, {0.04742587357759476f, 0.26894140243530273f, 0.43782347440719604f, 0.5f, 0.622459352016449f, 0.7310585975646973f, 0.8807970285415649f, 0.9820137619972229f}},
      {"Atan", "", 13, {}, {-1.249045729637146f, -0.7853981852531433f, -0.244978666305542f, 0.0f, 0.46364760398864746f, 0.7853981852531433f, 1.1071487665176392f, 1.3258177042007446f}},
      {"Exp", "", 13, {}, {0.049787066876888275f, 0.3678794205188751f, 0.7788007259368896f, 1.0f, 1.6487212181091309f, 2.7182819843292236f, 7.3890557289123535f, 54.598148345947266f}},
      {"Erf", "", 13, {}, {-0.9999778866767883f, -0.8427007794380188f, -0.27632638812065125f, 0.0f, 0.5204998850822449f, 0.8427007794380188f, 0.9953222870826721f, 1.0f}},
      {"Tanh", "", 13, {}, {-0.9950547814369202f, -0.7615941762924194f, -0.24491865932941437f, 0.0f, 0.46211719512939453f, 0.7615941762924194f, 0.9640275835990906f, 0.9993293285369873f}},
      {"Round", "", 13, {}, {-3.0f, -1.0f, -0.0f, 0.0f, 0.0f, 1.0f, 2.0f, 4.0f}},
  };
}

// Short (scalar) and long (vector, tiled to 40 elements) Float32 runs, and a
// Float16 output through the staged path.
TEST(ActivationOps, ValuesFollowTheReference) {
  for (const Case& c : cases()) {
    auto k = build(c.op, c.domain, c.opset, c.attrs);
    ASSERT_NE(k, nullptr);
    for (size_t reps : {1, 5}) {
      std::vector<float> x, e;
      for (size_t r = 0; r < reps; ++r) {
        x.insert(x.end(), kX.begin(), kX.end());
        e.insert(e.end(), c.expect.begin(), c.expect.end());
      }
      auto in = vec1(DT::Float32, x);
      auto out = vec1(DT::Float32, std::vector<float>(x.size(), NAN));
      ASSERT_TRUE(run(*k, in, out).is_ok()) << c.op;
      for (size_t i = 0; i < x.size(); ++i)
        EXPECT_NEAR(out.data[i], e[i], 1e-6f + 3e-6f * std::fabs(e[i])) << c.op << " " << i;
      auto half = vec1(DT::Float16, std::vector<uint16_t>(x.size(), 0xffff));
      ASSERT_TRUE(run(*k, in, half).is_ok()) << c.op;
      for (size_t i = 0; i < x.size(); ++i)
        EXPECT_NEAR(f16_to_f32_value(half.data[i]), e[i], 2e-3f * std::max(1.0f, std::fabs(e[i])))
            << c.op;
    }
  }
}

// A strided (transposed) output and an in-place run give the direct path's
// values.
TEST(ActivationOps, StridedAndInPlaceOutputs) {
  auto k = build("Gelu", "", 20);
  std::vector<float> x(6 * 7);
  for (size_t i = 0; i < x.size(); ++i) x[i] = -4.0f + 0.2f * static_cast<float>(i);
  Buf<float> in{DT::Float32, {6, 7}, {7, 1}, x};
  Buf<float> direct{DT::Float32, {6, 7}, {7, 1}, std::vector<float>(42, NAN)};
  ASSERT_TRUE(run(*k, in, direct).is_ok());
  Buf<float> strided{DT::Float32, {6, 7}, {1, 6}, std::vector<float>(42, NAN)};
  ASSERT_TRUE(run(*k, in, strided).is_ok());
  for (uint64_t r = 0; r < 6; ++r)
    for (uint64_t c = 0; c < 7; ++c) EXPECT_EQ(strided.data[c * 6 + r], direct.data[r * 7 + c]);
  Buf<float> same = in;
  ep::TensorView v = same.view();
  ep::TensorViewMut o = same.view_mut();
  ASSERT_TRUE(k->execute(std::span<const ep::TensorView>(&v, 1), std::span<ep::TensorViewMut>(&o, 1))
                  .is_ok());
  EXPECT_EQ(same.data, direct.data);
}

// Float64 tensors are computed in double precision.
TEST(ActivationOps, Float64ComputesInDouble) {
  std::vector<double> x = {-2.0, -0.1, 0.3, 1.7};
  struct { const char* op; uint64_t opset; double (*f)(double); } table[] = {
      {"Exp", 13, [](double v) { return std::exp(v); }},
      {"Sqrt", 13, [](double v) { return std::sqrt(std::fabs(v)); }},
      {"Erf", 13, &erf_f64},
      {"Elu", 13, [](double v) { return v >= 0 ? v : std::expm1(v); }},
      {"Relu", 13, [](double v) { return v < 0 ? 0.0 : v; }},
  };
  for (auto& t : table) {
    auto k = build(t.op, "", t.opset);
    std::vector<double> in_values = x;
    if (std::string(t.op) == "Sqrt")
      for (double& v : in_values) v = std::fabs(v);
    auto in = vec1(DT::Float64, in_values);
    auto out = vec1(DT::Float64, std::vector<double>(4, NAN));
    ASSERT_TRUE(run(*k, in, out).is_ok()) << t.op;
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(out.data[i], t.f(x[i])) << t.op;
  }
}

TEST(ActivationOps, NegWrapsIntegersAndRefusesOtherIntegers) {
  auto k = build("Neg", "", 13);
  auto in = vec1(DT::Int32, std::vector<int32_t>{INT32_MIN, -5, 0, 7});
  auto out = vec1(DT::Int32, std::vector<int32_t>(4, 99));
  ASSERT_TRUE(run(*k, in, out).is_ok());
  EXPECT_EQ(out.data, (std::vector<int32_t>{INT32_MIN, 5, 0, -7}));
  auto i8 = vec1(DT::Int8, std::vector<int8_t>{1, 2});
  auto o8 = vec1(DT::Int8, std::vector<int8_t>{0, 0});
  EXPECT_NE(error_of(run(*k, i8, o8)).find("Neg: unsupported element type Int8"), std::string::npos);
}

TEST(ActivationOps, RefusalsNameTheOperator) {
  auto in = vec1(DT::Float32, std::vector<float>{1, 2, 3, 4});
  auto out5 = vec1(DT::Float32, std::vector<float>(5, 0));
  EXPECT_EQ(error_of(run(*build("Abs", "", 13), in, out5)),
            "kernel execution failed: Abs: output element count 5 does not match produced 4");
  EXPECT_EQ(out5.data, std::vector<float>(5, 0));
  auto swish = build("Swish", "", 24, {{"alpha", Attr{2.0f}}});
  ep::TensorView two[2] = {in.view(), in.view()};
  ep::TensorViewMut o = out5.view_mut();
  EXPECT_EQ(error_of(swish->execute(two, std::span<ep::TensorViewMut>(&o, 1))),
            "kernel execution failed: Swish: expected 1..=1 inputs, got 2");
  auto silu = build("Swish", "", 24);
  EXPECT_EQ(error_of(silu->execute(two, std::span<ep::TensorViewMut>(&o, 1))),
            "kernel execution failed: Silu: expected 1..=1 inputs, got 2");
  auto d = vec1(DT::Float64, std::vector<double>{1.0});
  auto od = vec1(DT::Float64, std::vector<double>{0.0});
  EXPECT_EQ(error_of(run(*build("QuickGelu", "com.microsoft", 1), d, od)),
            "kernel execution failed: QuickGelu: unsupported dtype Float64; expected Float16, "
            "BFloat16, or Float32");
}

TEST(ActivationOps, BiasGeluAddsTheBiasPerColumn) {
  auto k = build("BiasGelu", "com.microsoft", 1);
  Buf<float> x{DT::Float32, {2, 3}, {3, 1}, {-1.0f, 0.0f, 1.0f, 2.0f, -2.0f, 0.5f}};
  auto bias = vec1(DT::Float32, std::vector<float>{0.5f, -0.5f, 1.0f});
  Buf<float> out{DT::Float32, {2, 3}, {3, 1}, std::vector<float>(6, NAN)};
  ep::TensorView in[2] = {x.view(), bias.view()};
  ep::TensorViewMut o = out.view_mut();
  ASSERT_TRUE(k->execute(in, std::span<ep::TensorViewMut>(&o, 1)).is_ok());
  for (size_t i = 0; i < 6; ++i) {
    double z = static_cast<double>(x.data[i] + bias.data[i % 3]);
    EXPECT_NEAR(out.data[i], 0.5 * z * (1.0 + std::erf(z / std::sqrt(2.0))), 1e-6);
  }
  auto bias4 = vec1(DT::Float32, std::vector<float>{1, 2, 3, 4});
  ep::TensorView bad[2] = {x.view(), bias4.view()};
  EXPECT_EQ(error_of(k->execute(bad, std::span<ep::TensorViewMut>(&o, 1))),
            "kernel execution failed: BiasGelu: bias has 4 elements, expected last dimension 3");
}

TEST(ActivationOps, AttributesOfAnotherKindLeaveTheDefault) {
  auto k = build("LeakyRelu", "", 13, {{"alpha", Attr{int64_t{3}}}});
  auto in = vec1(DT::Float32, std::vector<float>{-1.0f});
  auto out = vec1(DT::Float32, std::vector<float>{0.0f});
  ASSERT_TRUE(run(*k, in, out).is_ok());
  EXPECT_FLOAT_EQ(out.data[0], -0.01f);
  auto upper = build("Gelu", "", 20, {{"approximate", Attr{std::string("TANH")}}});
  auto erf = build("Gelu", "", 20);
  auto a = vec1(DT::Float32, std::vector<float>{0.0f});
  auto b = vec1(DT::Float32, std::vector<float>{0.0f});
  auto x = vec1(DT::Float32, std::vector<float>{-1.0f});
  ASSERT_TRUE(run(*upper, x, a).is_ok());
  ASSERT_TRUE(run(*erf, x, b).is_ok());
  EXPECT_EQ(a.data, b.data);
}

}  // namespace
}  // namespace dovra::ep_cpu
