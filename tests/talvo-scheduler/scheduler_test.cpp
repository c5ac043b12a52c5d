#include <gtest/gtest.h>

#include <limits>

#include "talvo-scheduler/scheduler.hpp"

namespace talvo::scheduler {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// A budget with exactly `free` bytes free.
KvByteBudget budget_with_free(uint64_t free, uint64_t limit = 1'000'000'000) {
  KvByteBudget b(limit);
  EXPECT_TRUE(b.reserve_exact(limit - free).is_ok());
  return b;
}

Scheduler with_budget(KvByteBudget budget, std::optional<uint64_t> bpt, uint64_t max_batch = 32) {
  return Scheduler(SchedulerConfig{bpt, max_batch}, std::move(budget));
}

TEST(Scheduler, TheWorkedExampleIsAdmittedWithFiftyTokens) {
  KvByteBudget budget = budget_with_free(150'500);
  Scheduler s = with_budget(budget, 1000);
  uint64_t id = s.enqueue(7, 100, 400, 3);
  auto r = s.admit_next();
  ASSERT_TRUE(r.is_ok());
  ASSERT_TRUE(r->has_value());
  const Admission& a = **r;
  EXPECT_EQ(a.request_id, id);
  EXPECT_EQ(a.seq_id, 7u);
  EXPECT_EQ(a.max_tokens, 50u);
  EXPECT_EQ(a.clamp, (AdmissionClamp{400, 50, 500'000, 150'000, 150'500}));
  ASSERT_EQ(s.running().size(), 1u);
  EXPECT_EQ(s.running()[0].reserved_kv_bytes, 150'000u);
  EXPECT_EQ(s.running()[0].caller_tag, 3u);
  EXPECT_EQ(s.running()[0].enqueue_seq, 1u);
  EXPECT_EQ(budget.snapshot().free, 500u);
  s.finish_sequence(7);
  EXPECT_EQ(budget.snapshot().free, 150'500u);
}

TEST(Scheduler, AFullBatchFailsBeforeTheQueueIsLookedAt) {
  Scheduler zero = Scheduler::without_budget({std::nullopt, 0});
  auto r = zero.admit_next();
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error().display(),
            "scheduler admission failed: running batch is full (running 0 sequences, "
            "max_batch_size 0); wait for a running request to finish or raise "
            "SchedulerConfig::max_batch_size");
  Scheduler one = Scheduler::without_budget({std::nullopt, 1});
  EXPECT_FALSE(one.admit_next()->has_value());  // room, empty queue: nothing, no error
  one.enqueue(1, 5, 5, 0);
  ASSERT_TRUE(one.admit_next()->has_value());
  EXPECT_EQ(one.admit_next().error().debug(), "BatchFull { running: 1, max_batch_size: 1 }");
  one.enqueue(2, 5, 5, 0);
  EXPECT_TRUE(one.admit_next().is_err());
  EXPECT_EQ(one.waiting().size(), 1u);
}

TEST(Scheduler, TheHeadBlocksTheQueue) {
  KvByteBudget budget = budget_with_free(10'000);
  Scheduler s = with_budget(budget, 100);
  uint64_t big = s.enqueue(1, 200, 10, 0);
  s.enqueue(2, 1, 1, 0);
  auto r = s.admit_next();
  ASSERT_TRUE(r.is_err());
  const auto* e = std::get_if<SchedulerError::ByteBudget>(&r.error().v);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->request_id, big);
  EXPECT_EQ(e->shortfall, 20'100u - 10'000u);
  ASSERT_EQ(s.waiting().size(), 2u);
  EXPECT_EQ(s.waiting()[0].request_id, big);
  EXPECT_EQ(budget.snapshot().used, budget.snapshot().limit - 10'000);
  s.cancel_request(big);  // the engine withdraws it
  EXPECT_EQ((*s.admit_next())->seq_id, 2u);
}

TEST(Scheduler, WithoutBytesPerTokenNothingIsReserved) {
  KvByteBudget budget(100);
  Scheduler s = with_budget(budget, std::nullopt, 2);
  s.enqueue(1, 1'000'000, 5'000'000, 0);
  s.enqueue(2, 1, 1, 0);
  EXPECT_EQ((*s.admit_next())->max_tokens, 5'000'000u);
  EXPECT_EQ((*s.admit_next())->max_tokens, 1u);
  EXPECT_EQ(budget.snapshot().used, 0u);
  Scheduler zero = with_budget(budget, 0);
  zero.enqueue(1, 10, 10, 0);
  EXPECT_EQ((*zero.admit_next())->max_tokens, 10u);
  EXPECT_EQ(zero.running()[0].reserved_kv_bytes, 0u);
  Scheduler none = Scheduler::without_budget({1000, 4});
  none.enqueue(1, 10, 20, 0);
  ASSERT_TRUE(none.admit_next()->has_value());
  EXPECT_EQ(none.running()[0].reserved_kv_bytes, 30'000u);  // what would have been reserved
}

TEST(Scheduler, AnOverflowingCeilingTakesThePartialPath) {
  KvByteBudget budget = budget_with_free(50'000);
  Scheduler s = with_budget(budget, 1000);
  s.enqueue(1, 10, kMax, 0);
  const Admission a = **s.admit_next();
  EXPECT_EQ(a.max_tokens, 40u);
  EXPECT_EQ(a.clamp->ceiling_bytes, kMax);
  EXPECT_EQ(a.clamp->reserved_kv_bytes, 50'000u);
}

struct Boundary {
  uint64_t free;
  uint64_t max_tokens;
  bool admitted;
  uint64_t granted;
  bool clamped;
};

TEST(Scheduler, GrantsAtTheMinimum) {
  // P = 10, B = 100: the minimum N is 1100 bytes.
  for (Boundary c : std::vector<Boundary>{{1100, 5, true, 1, true},
                                          {1100, 1, true, 1, false},
                                          {1199, 5, true, 1, true},
                                          {1099, 5, false, 0, false},
                                          {1'000'000, 0, false, 0, false}}) {
    KvByteBudget budget = budget_with_free(c.free);
    Scheduler s = with_budget(budget, 100);
    s.enqueue(9, 10, c.max_tokens, 0);
    auto r = s.admit_next();
    ASSERT_EQ(r.is_ok(), c.admitted) << c.free << " " << c.max_tokens;
    if (c.admitted) {
      EXPECT_EQ((*r)->max_tokens, c.granted);
      EXPECT_EQ((*r)->clamp.has_value(), c.clamped);
      EXPECT_EQ(s.running()[0].reserved_kv_bytes, 1100u);
    } else {
      EXPECT_EQ(budget.snapshot().free, c.free);
    }
  }
}

TEST(Scheduler, TheByteBudgetMessage) {
  KvByteBudget budget = budget_with_free(1099, 5000);
  Scheduler s = with_budget(budget, 100, 8);
  s.enqueue(4, 10, 5, 0);
  s.enqueue(4, 10, 5, 0);
  s.cancel_request(0);
  SchedulerError e = s.admit_next().error();
  EXPECT_EQ(e.display(),
            "scheduler admission failed: KV byte budget cannot reserve even one generated token for "
            "request 1 on sequence 4: requested 1500 B for the full ceiling (10 prompt + 5 "
            "max_new_tokens at 100 B/token), minimum required 1100 B (10 prompt + 1 generated "
            "token), but only 1099 B free (used 3901 B of 5000 B limit, shortfall 1 B; running 0/8 "
            "sequences); raise --vram-limit, reduce concurrent requests, shorten the prompt, or "
            "lower --max-new-tokens");
  EXPECT_EQ(e.debug(),
            "ByteBudget { request_id: 1, seq_id: 4, prompt_tokens: 10, max_tokens: 5, "
            "bytes_per_token: 100, requested: 1500, minimum_required: 1100, used: 3901, limit: "
            "5000, available: 1099, shortfall: 1, running: 0, max_batch_size: 8 }");
}

struct FixedCeiling final : KvCeilingSource {
  uint64_t value;
  explicit FixedCeiling(uint64_t v) : value(v) {}
  uint64_t ceiling() const override { return value; }
};

TEST(Scheduler, ALiveCeilingOnlyLowersTheLimit) {
  KvByteBudget budget(10'000);
  budget.set_ceiling_source(std::make_shared<FixedCeiling>(2'000));
  Scheduler s = with_budget(budget, 100);
  s.enqueue(1, 10, 100, 0);
  EXPECT_EQ((*s.admit_next())->max_tokens, 10u);  // 2000 B: 20 tokens, 10 of them prompt
  KvByteBudget above(10'000);
  above.set_ceiling_source(std::make_shared<FixedCeiling>(1'000'000));
  EXPECT_EQ(above.effective_limit(), 10'000u);
}

TEST(Scheduler, CountingFinishingAndCancelling) {
  KvByteBudget budget(1'000'000);
  Scheduler s = with_budget(budget, 10);
  uint64_t a = s.enqueue(5, 10, 10, 0);
  s.enqueue(5, 20, 10, 0);
  uint64_t c = s.enqueue(6, 30, 10, 0);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.admit_next()->has_value());
  EXPECT_EQ(budget.snapshot().used, 200u + 300 + 400);
  s.record_generated_token(5);
  s.record_generated_token(5);
  s.record_generated_token(99);
  EXPECT_EQ(s.running()[0].generated_tokens, 2u);
  EXPECT_EQ(s.running()[1].generated_tokens, 0u);
  s.finish_sequence(5);  // the first entry of sequence 5 only
  ASSERT_EQ(s.running().size(), 2u);
  EXPECT_EQ(s.running()[0].prompt_tokens, 20u);
  EXPECT_EQ(budget.snapshot().used, 300u + 400);
  s.finish_sequence(42);
  s.cancel_request(a);  // already gone
  s.cancel_request(c);
  EXPECT_EQ(budget.snapshot().used, 300u);
  uint64_t d = s.enqueue(7, 1, 1, 0);
  s.cancel_request(d);
  EXPECT_TRUE(s.waiting().empty());
  EXPECT_EQ(s.enqueue(8, 1, 1, 0), d + 1);  // ids are never reused
  EXPECT_EQ(s.waiting()[0].enqueue_seq, 5u);
}

}  // namespace
}  // namespace talvo::scheduler
