#include <gtest/gtest.h>

#include "talvo-scheduler/kv_byte_budget.hpp"

namespace talvo::scheduler {
namespace {

TEST(KvByteBudget, ExactReservationsFitOrChangeNothing) {
  KvByteBudget b(1000);
  ASSERT_TRUE(b.reserve_exact(600).is_ok());
  auto refused = b.reserve_exact(401);
  ASSERT_TRUE(refused.is_err());
  EXPECT_EQ(refused.error().requested, 401u);
  EXPECT_EQ(refused.error().used, 600u);
  EXPECT_EQ(refused.error().limit, 1000u);
  EXPECT_EQ(refused.error().free, 400u);
  EXPECT_EQ(refused.error().shortfall, 1u);
  EXPECT_TRUE(b.reserve_exact(400).is_ok());
  EXPECT_EQ(b.snapshot().free, 0u);
  EXPECT_TRUE(b.reserve_exact(0).is_ok());
}

TEST(KvByteBudget, PartialGrantsRoundDownToTheGranularity) {
  KvByteBudget b(1050);
  BudgetGrant g = *b.reserve_up_to(2000, 100, 100);
  EXPECT_EQ(g.granted, 1000u);
  EXPECT_EQ(g.free_before, 1050u);
  KvByteBudget c(1050);
  EXPECT_EQ(c.reserve_up_to(500, 0, 7)->granted, 500u);  // fits whole
  EXPECT_EQ(c.reserve_up_to(1000, 0, 0)->granted, 0u);    // zero granularity grants nothing
  auto refused = c.reserve_up_to(1000, 600, 100);
  ASSERT_TRUE(refused.is_err());
  EXPECT_EQ(refused.error().requested, 1000u);
  EXPECT_EQ(refused.error().shortfall, 50u);
  EXPECT_EQ(c.snapshot().used, 500u);
}

TEST(KvByteBudget, CopiesShareStateAndReleasesSaturate) {
  KvByteBudget a(100);
  KvByteBudget b = a;
  ASSERT_TRUE(a.reserve_exact(70).is_ok());
  EXPECT_EQ(b.snapshot().used, 70u);
  b.release(500);
  EXPECT_EQ(a.snapshot().used, 0u);
}

struct Ceiling final : KvCeilingSource {
  uint64_t value = 0;
  uint64_t ceiling() const override { return value; }
};

TEST(KvByteBudget, ACeilingBelowUseLeavesNothingFree) {
  KvByteBudget b(1000);
  ASSERT_TRUE(b.reserve_exact(500).is_ok());
  auto ceiling = std::make_shared<Ceiling>();
  ceiling->value = 300;
  KvByteBudget capped = b;
  capped.set_ceiling_source(ceiling);
  EXPECT_EQ(capped.snapshot().limit, 300u);
  EXPECT_EQ(capped.snapshot().free, 0u);
  EXPECT_TRUE(capped.reserve_exact(1).is_err());
  EXPECT_EQ(b.snapshot().free, 500u);  // the ceiling belongs to the copy
}

}  // namespace
}  // namespace talvo::scheduler
