// The generator kernels built through the CPU provider's registry.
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

TEST(GeneratorsRange, SequencesAndRefusals) {
  auto k = build("Range");
  {
    T s = i32({}, {0}), l = i32({}, {10}), d = i32({}, {3}), y = out(DT::Int32, {4});
    ASSERT_TRUE(run(*k, {&s, &l, &d}, {&y}).is_ok());
    EXPECT_EQ(values<int32_t>(y), (std::vector<int32_t>{0, 3, 6, 9}));
  }
  {
    T s = i64({}, {10}), l = i64({}, {0}), d = i64({}, {-3}), y = out(DT::Int64, {4});
    ASSERT_TRUE(run(*k, {&s, &l, &d}, {&y}).is_ok());
    EXPECT_EQ(values<int64_t>(y), (std::vector<int64_t>{10, 7, 4, 1}));
  }
  {
    T s = f32({}, {0}), l = f32({}, {1}), d = f32({}, {0.1f}), y = out(DT::Float32, {10});
    ASSERT_TRUE(run(*k, {&s, &l, &d}, {&y}).is_ok());
    EXPECT_EQ(values<float>(y)[3], 3.0f * 0.1f);
    T inf = f32({}, {std::numeric_limits<float>::infinity()});
    EXPECT_EQ(fail_text(run(*k, {&s, &inf, &d}, {&y})),
              std::string(kFail) + "Range: element count exceeds addressable memory");
    T z = f32({}, {-0.0f});
    EXPECT_EQ(fail_text(run(*k, {&s, &l, &z}, {&y})), std::string(kFail) + "Range: delta must not be zero");
  }
  {
    T s = i64({}, {INT64_MIN}), l = i64({}, {INT64_MAX}), d = i64({}, {1}), y = out(DT::Int64, {1});
    EXPECT_EQ(fail_text(run(*k, {&s, &l, &d}, {&y})),
              std::string(kFail) +
                  "Range output too large: 18446744073709551615 elements (overflow bytes) exceeds "
                  "addressable limit");
    T s1 = i64({1}, {0});
    EXPECT_EQ(fail_text(run(*k, {&s1, &l, &d}, {&y})), std::string(kFail) + "Range: inputs must be scalars");
  }
}

// ---- ScatterND, ScatterElements ----

}  // namespace
}  // namespace dovra::ep_cpu
