// PRelu through the CPU registry: slope broadcasting from the right, the
// sign rules (-0, NaN, -inf), the element types and the errors.
#include <cmath>
#include <limits>

#include "reduce_kernel_test.hpp"

namespace dovra::ep_cpu {
namespace {

using namespace test_tensors;

TEST(PRelu, SlopeBroadcastsFromTheRight) {
  const std::vector<uint64_t> dims{2, 3, 4, 5};
  std::vector<double> x(count_of(dims));
  for (size_t i = 0; i < x.size(); ++i) x[i] = (i % 7) - 3.0;
  struct { std::vector<uint64_t> slope_dims; } shapes[] = {{{3, 1, 1}}, {{5}}, {{1}}, {{}}, {{2, 3, 4, 5}}};
  for (DT t : {DT::Float32, DT::Float64, DT::Float16, DT::BFloat16})
    for (const auto& sh : shapes) {
      std::vector<double> slope(count_of(sh.slope_dims));
      for (size_t i = 0; i < slope.size(); ++i) slope[i] = 0.25 * (i + 1);
      HostTensor tx = tensor(t, dims, x), ts = tensor(t, sh.slope_dims, slope), out = output(t, dims);
      auto r = run(*build("PRelu", {}, 16), {&tx, &ts}, out);
      ASSERT_TRUE(r.is_ok()) << outcome(r);
      std::vector<int64_t> st = row_major(sh.slope_dims);
      for (size_t i = 0; i < x.size(); ++i) {
        // The slope index: X's index aligned at the last axis, 0 along size-1 axes.
        uint64_t rem = i, off = 0;
        for (size_t a = dims.size(); a-- > 0;) {
          uint64_t idx = rem % dims[a];
          rem /= dims[a];
          size_t sa = a + sh.slope_dims.size();
          if (sa >= dims.size()) {
            sa -= dims.size();
            if (sh.slope_dims[sa] != 1) off += idx * st[sa];
          }
        }
        double want = x[i] >= 0 ? x[i] : slope[off] * x[i];
        ASSERT_NEAR(out.at(i), want, 1e-2 * std::fabs(want)) << i;
      }
    }
}

TEST(PRelu, SignRulesAndOpsetRange) {
  const double inf = std::numeric_limits<double>::infinity();
  HostTensor x = tensor(DT::Float32, {4}, {-0.0, -2, std::nan(""), -inf});
  HostTensor s = tensor(DT::Float32, {4}, {0.25, 0.25, 0.25, 0});
  HostTensor out = output(DT::Float32, {4});
  // Opset 9 models are served too: the slope rule is the same since opset 7.
  ASSERT_TRUE(run(*build("PRelu", {}, 9), {&x, &s}, out).is_ok());
  EXPECT_TRUE(std::signbit(out.at(0)) && out.at(0) == 0);
  EXPECT_EQ(out.at(1), -0.5);
  EXPECT_TRUE(std::isnan(out.at(2)));
  EXPECT_TRUE(std::isnan(out.at(3)));  // 0 * -inf
  HostTensor scalar = tensor(DT::Float32, {}, {-4}), one = tensor(DT::Float32, {}, {0.5});
  HostTensor o0 = output(DT::Float32, {});
  ASSERT_TRUE(run(*build("PRelu"), {&scalar, &one}, o0).is_ok());
  EXPECT_EQ(o0.at(0), -2);
  HostTensor empty = tensor(DT::Float32, {0, 3}, {}), s3 = tensor(DT::Float32, {3}, {1, 1, 1});
  HostTensor oe = output(DT::Float32, {0, 3});
  EXPECT_TRUE(run(*build("PRelu"), {&empty, &s3}, oe).is_ok());
}

TEST(PRelu, Errors) {
  HostTensor x = tensor(DT::Float32, {2, 3, 4, 5}, std::vector<double>(120, 1.0));
  HostTensor s3 = tensor(DT::Float32, {3}, {1, 1, 1});
  HostTensor out = output(DT::Float32, {2, 3, 4, 5});
  EXPECT_EQ(outcome(run(*build("PRelu"), {&x, &s3}, out)),
            "kernel execution failed: PRelu: slope shape [3] is not unidirectionally broadcastable to X "
            "shape [2, 3, 4, 5]");
  HostTensor x2 = tensor(DT::Float32, {2, 3}, std::vector<double>(6, 1.0));
  HostTensor s123 = tensor(DT::Float32, {1, 2, 3}, std::vector<double>(6, 1.0));
  HostTensor o2 = output(DT::Float32, {2, 3});
  EXPECT_EQ(outcome(run(*build("PRelu"), {&x2, &s123}, o2)),
            "kernel execution failed: PRelu: slope rank 3 exceeds X rank 2");
  HostTensor h = tensor(DT::Float16, {2, 3}, std::vector<double>(6, 1.0));
  HostTensor oh = output(DT::Float16, {2, 3});
  EXPECT_NE(outcome(run(*build("PRelu"), {&h, &s3}, oh)).find("got a Float32 operand alongside Float16"),
            std::string::npos);
}

}  // namespace
}  // namespace dovra::ep_cpu
