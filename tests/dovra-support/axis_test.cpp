#include "dovra-support/axis.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace dovra::support {
namespace {

TEST(NormalizeAxis, CountsNegativeAxesFromTheEndAndRefusesTheRest) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr uint64_t kHuge = std::numeric_limits<uint64_t>::max();
  struct Case {
    int64_t axis;
    uint64_t rank;
    std::optional<uint64_t> want;
  };
  const Case cases[] = {
      {0, 3, 0},          {2, 3, 2},       {3, 3, std::nullopt}, {-1, 3, 2},
      {-3, 3, 0},         {-4, 3, std::nullopt}, {0, 0, std::nullopt}, {-1, 0, std::nullopt},
      {kMin, 3, std::nullopt}, {kMin, kHuge, kHuge - (uint64_t{1} << 63)},
      {std::numeric_limits<int64_t>::max(), kHuge, uint64_t{std::numeric_limits<int64_t>::max()}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(normalize_axis(c.axis, c.rank), c.want) << c.axis << " rank " << c.rank;
}

}  // namespace
}  // namespace dovra::support
