// The layout kernels (SpaceToDepth, CenterCropPad, Trilu, EyeLike,
// Dropout) built through the CPU provider's registry.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>

#include "dovra-ep-cpu/kernels/strided/strided.hpp"
#include "kernel_test_tensors.hpp"
#include "registry_kernels.hpp"

namespace dovra::ep_cpu {
namespace {

using DT = ir::DataType;
using Attr = ir::AttributeValue;
using namespace dovra::ep_cpu::kernel_test;

TEST(ManipulationLayout, RearrangeCropTriangleEyeDropout) {
  {
    auto k = build("SpaceToDepth", {{"blocksize", Attr{int64_t{2}}}});
    T x = f32({1, 2, 2, 2}, {1, 2, 3, 4, 5, 6, 7, 8}), y = out(DT::Float32, {1, 8, 1, 1});
    ASSERT_TRUE(run(*k, {&x}, {&y}).is_ok());
    EXPECT_EQ(values<float>(y), (std::vector<float>{1, 5, 2, 6, 3, 7, 4, 8}));
    EXPECT_EQ(create_error("SpaceToDepth", {}), std::string(kFail) + "SpaceToDepth: blocksize is required");
  }
  {
    auto k = build("CenterCropPad");
    T x = f32({5}, {0, 1, 2, 3, 4}), s = i64({1}, {2}), y = out(DT::Float32, {2});
    ASSERT_TRUE(run(*k, {&x, &s}, {&y}).is_ok());
    EXPECT_EQ(values<float>(y), (std::vector<float>{1, 2}));
    T x2 = f32({2}, {7, 8}), s5 = i64({1}, {5}), y5 = out(DT::Float32, {5});
    ASSERT_TRUE(run(*k, {&x2, &s5}, {&y5}).is_ok());
    EXPECT_EQ(values<float>(y5), (std::vector<float>{0, 7, 8, 0, 0}));
  }
  {
    auto up = build("Trilu"), low = build("Trilu", {{"upper", Attr{int64_t{0}}}});
    T x = f32({3, 3}, {1, 1, 1, 1, 1, 1, 1, 1, 1}), y = out(DT::Float32, {3, 3});
    ASSERT_TRUE(run(*up, {&x}, {&y}).is_ok());
    EXPECT_EQ(values<float>(y), (std::vector<float>{1, 1, 1, 0, 1, 1, 0, 0, 1}));
    T km = i64({}, {-1});
    ASSERT_TRUE(run(*low, {&x, &km}, {&y}).is_ok());
    EXPECT_EQ(values<float>(y), (std::vector<float>{0, 0, 0, 1, 0, 0, 1, 1, 0}));
    T kbig = i64({}, {INT64_MIN});
    ASSERT_TRUE(run(*up, {&x, &kbig}, {&y}).is_ok());
    EXPECT_EQ(values<float>(y), std::vector<float>(9, 1));
  }
  {
    auto k = build("EyeLike", {{"k", Attr{int64_t{1}}}, {"dtype", Attr{int64_t{7}}}});
    T x = f32({3, 4}, std::vector<float>(12, 0)), y = out(DT::Int64, {3, 4});
    ASSERT_TRUE(run(*k, {&x}, {&y}).is_ok());
    EXPECT_EQ(values<int64_t>(y), (std::vector<int64_t>{0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}));
    auto kmax = build("EyeLike", {{"k", Attr{int64_t{INT64_MAX}}}});
    T yf = out(DT::Float32, {3, 4});
    ASSERT_TRUE(run(*kmax, {&x}, {&yf}).is_ok());
    EXPECT_EQ(values<float>(yf), std::vector<float>(12, 0));
    EXPECT_EQ(create_error("EyeLike", {{"dtype", Attr{int64_t{27}}}}), std::string(kFail) + "EyeLike: invalid dtype 27");
  }
  {
    auto k = build("Dropout");
    T x = f32({2, 3}, {1, 2, 3, 4, 5, 6}), y = out(DT::Float32, {2, 3}), m = out(DT::Bool, {2, 3});
    T r = f32({}, {0.3f}), tm = boolean({}, {1}), r1 = f32({}, {1.0f});
    ASSERT_TRUE(run(*k, {&x}, {&y, &m}).is_ok());
    EXPECT_EQ(values<float>(y), values<float>(x));
    EXPECT_EQ(values<uint8_t>(m), std::vector<uint8_t>(6, 1));
    EXPECT_NE(fail_text(run(*k, {&x, &r, &tm}, {&y})).find("non-zero training dropout"), std::string::npos);
    EXPECT_EQ(fail_text(run(*k, {&x, &r1}, {&y})), std::string(kFail) + "Dropout: ratio must be in [0, 1), got 1");
    T mf = out(DT::Float32, {2, 3});
    EXPECT_EQ(fail_text(run(*k, {&x}, {&y, &mf})),
              std::string(kFail) + "Dropout: mask must be Bool with shape [2, 3], got Float32[2, 3]");
  }
}

// Strided inputs are read in logical order by every kernel that accepts them.
TEST(ManipulationLayout, StridedInputsReadLogically) {
  T xt = f32({3, 2}, {0, 1, 2, 3, 4, 5});  // seen as its transpose [2, 3]
  xt.dims = {2, 3};
  xt.strides = {1, 2};
  auto k = build("IsNaN");
  EXPECT_TRUE(k->accepts_strided_input(0));
  auto cs = build("CumSum");
  T axis = i64({}, {1}), y = out(DT::Float32, {2, 3});
  ASSERT_TRUE(run(*cs, {&xt, &axis}, {&y}).is_ok());
  EXPECT_EQ(values<float>(y), (std::vector<float>{0, 2, 6, 1, 4, 9}));
  EXPECT_FALSE(build("EyeLike")->accepts_strided_input(0));
  EXPECT_FALSE(build("Unique")->accepts_strided_input(1));
}

}  // namespace
}  // namespace dovra::ep_cpu
