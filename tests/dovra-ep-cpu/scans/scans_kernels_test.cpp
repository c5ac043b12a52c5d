// The scan and predicate kernels built through the CPU provider's registry.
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

TEST(ScansScan, CumulativeAndClassify) {
  struct Case { const char* op; bool excl, rev; std::vector<float> want; };
  const Case cases[] = {
      {"CumSum", false, false, {1, 3, 6, 10}}, {"CumSum", true, false, {0, 1, 3, 6}},
      {"CumSum", false, true, {10, 9, 7, 4}},  {"CumSum", true, true, {9, 7, 4, 0}},
      {"CumProd", false, false, {1, 2, 6, 24}}, {"CumProd", true, true, {24, 12, 4, 1}},
  };
  T x = f32({4}, {1, 2, 3, 4}), axis = i32({1}, {0});
  for (const Case& c : cases) {
    auto k = build(c.op, {{"exclusive", Attr{int64_t{c.excl}}}, {"reverse", Attr{int64_t{c.rev}}}});
    T y = out(DT::Float32, {4});
    ASSERT_TRUE(run(*k, {&x, &axis}, {&y}).is_ok()) << c.op;
    EXPECT_EQ(values<float>(y), c.want) << c.op << c.excl << c.rev;
  }
  auto k = build("CumSum");
  T xi = i32({2}, {INT32_MAX, 1}), yi = out(DT::Int32, {2});
  ASSERT_TRUE(run(*k, {&xi, &axis}, {&yi}).is_ok());
  EXPECT_EQ(values<int32_t>(yi), (std::vector<int32_t>{INT32_MAX, INT32_MIN}));
  T xh = make<uint16_t>(DT::Float16, {3}, {0x6800, 0x3C00, 0x3C00}), yh = out(DT::Float16, {3});
  ASSERT_TRUE(run(*k, {&xh, &axis}, {&yh}).is_ok());
  EXPECT_EQ(values<uint16_t>(yh), (std::vector<uint16_t>{0x6800, 0x6800, 0x6801}));  // 2048, 2048, 2050

  float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  T xc = f32({6}, {-inf, -1, 0, 1, inf, nan});
  auto isinf = build("IsInf", {{"detect_positive", Attr{int64_t{0}}}});
  T b = out(DT::Bool, {6});
  ASSERT_TRUE(run(*isinf, {&xc}, {&b}).is_ok());
  EXPECT_EQ(values<uint8_t>(b), (std::vector<uint8_t>{1, 0, 0, 0, 0, 0}));
  auto isnan = build("IsNaN");
  T xs = make<uint16_t>(DT::BFloat16, {3}, {0x7F81, 0xFFC0, 0x7F80});
  T b3 = out(DT::Bool, {3});
  ASSERT_TRUE(run(*isnan, {&xs}, {&b3}).is_ok());
  EXPECT_EQ(values<uint8_t>(b3), (std::vector<uint8_t>{1, 1, 0}));
  EXPECT_EQ(create_error("IsInf", {{"detect_positive", Attr{int64_t{2}}}}),
            std::string(kFail) + "IsInf: `detect_positive` must be 0 or 1, got 2");
}

// ---- SpaceToDepth, CenterCropPad, Trilu, EyeLike, Dropout ----

}  // namespace
}  // namespace dovra::ep_cpu
