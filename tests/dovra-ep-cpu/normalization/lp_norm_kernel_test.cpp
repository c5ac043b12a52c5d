// LpNormalization through the CPU registry: L1 and L2 along every axis,
// zero and NaN vectors, the element types and the errors.
#include <cmath>
#include <limits>

#include "reduce_kernel_test.hpp"

namespace dovra::ep_cpu {
namespace {

using namespace test_tensors;

TEST(LpNormalization, NormalizesAlongEveryAxis) {
  const std::vector<uint64_t> dims{3, 4, 5};
  std::vector<double> x(count_of(dims));
  for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(1.0 + i) * 3;
  for (DT t : {DT::Float32, DT::Float64, DT::Float16, DT::BFloat16})
    for (int64_t p : {1, 2})
      for (int64_t axis : {0, 1, 2, -1, -3}) {
        HostTensor tx = tensor(t, dims, x), out = output(t, dims);
        auto r = run(*build("LpNormalization", {{"p", one_int(p)}, {"axis", one_int(axis)}}), {&tx}, out);
        ASSERT_TRUE(r.is_ok()) << outcome(r);
        std::vector<double> xs = tx.values();
        int64_t a = axis < 0 ? axis + 3 : axis;
        uint64_t len = dims[a], inner = 1;
        for (size_t i = a + 1; i < 3; ++i) inner *= dims[i];
        for (size_t i = 0; i < x.size(); ++i) {
          uint64_t base = (i / (len * inner)) * len * inner + i % inner;
          double n = 0;
          for (uint64_t k = 0; k < len; ++k) {
            double v = xs[base + k * inner];
            n += p == 1 ? std::fabs(v) : v * v;
          }
          if (p == 2) n = std::sqrt(n);
          double tol = t == DT::Float64 ? 1e-12 : t == DT::Float32 ? 1e-6 : 1e-2;
          ASSERT_NEAR(out.at(i), xs[i] / n, tol) << ir::data_type_name(t) << " p" << p << " axis " << axis;
        }
      }
}

TEST(LpNormalization, ZeroTinyAndNonFiniteVectors) {
  const double inf = std::numeric_limits<double>::infinity();
  HostTensor x = tensor(DT::Float32, {4, 2}, {0, 0, 1e-30, 1e-30, 1, std::nan(""), inf, 2});
  HostTensor out = output(DT::Float32, {4, 2});
  ASSERT_TRUE(run(*build("LpNormalization"), {&x}, out).is_ok());
  EXPECT_EQ(out.at(0), 0);  // 0 / 0 gives 0, not NaN
  EXPECT_EQ(out.at(1), 0);
  // Squares that underflow make a zero norm, so the vector becomes zeros.
  EXPECT_EQ(out.at(2), 0);
  EXPECT_EQ(out.at(3), 0);
  EXPECT_TRUE(std::isnan(out.at(4)) && std::isnan(out.at(5)));
  EXPECT_TRUE(std::isnan(out.at(6)));
  EXPECT_EQ(out.at(7), 0);
  // An L1 norm that is tiny but not zero divides normally.
  HostTensor tiny = tensor(DT::Float32, {2}, {1e-40, 3e-40});
  HostTensor o2 = output(DT::Float32, {2});
  ASSERT_TRUE(run(*build("LpNormalization", {{"p", one_int(1)}}), {&tiny}, o2).is_ok());
  EXPECT_NEAR(o2.at(0), 0.25, 1e-2);
  EXPECT_NEAR(o2.at(1), 0.75, 1e-2);
}

TEST(LpNormalization, Errors) {
  std::string error;
  EXPECT_EQ(try_build("LpNormalization", {{"p", one_int(3)}}, 1, &error), nullptr);
  EXPECT_EQ(error, "kernel execution failed: LpNormalization: p must be 1 or 2, got 3");
  EXPECT_NE(try_build("LpNormalization", {{"p", one_float(3)}}, 1), nullptr);  // not an Int: ignored
  HostTensor x = tensor(DT::Float16, {2, 3}, std::vector<double>(6, 1.0));
  HostTensor f32 = output(DT::Float32, {2, 3});
  EXPECT_EQ(outcome(run(*build("LpNormalization"), {&x}, f32)),
            "kernel execution failed: LpNormalization: output dtype Float32 must match input dtype Float16");
  HostTensor h = output(DT::Float16, {3, 2});
  EXPECT_EQ(outcome(run(*build("LpNormalization"), {&x}, h)),
            "kernel execution failed: LpNormalization: output shape [3, 2] must match input shape [2, 3]");
  HostTensor h23 = output(DT::Float16, {2, 3});
  EXPECT_EQ(outcome(run(*build("LpNormalization", {{"axis", one_int(2)}}), {&x}, h23)),
            "kernel execution failed: LpNormalization: axis 2 out of range for rank 2");
  HostTensor scalar = tensor(DT::Float32, {}, {1});
  HostTensor o0 = output(DT::Float32, {});
  EXPECT_EQ(outcome(run(*build("LpNormalization"), {&scalar}, o0)),
            "kernel execution failed: LpNormalization: axis -1 out of range for rank 0");
}

}  // namespace
}  // namespace dovra::ep_cpu
