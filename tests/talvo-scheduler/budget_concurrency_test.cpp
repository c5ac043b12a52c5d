// The shared KV byte budget under concurrent use: schedulers on several
// threads reserve and release against one budget whose live ceiling moves
// while a governor thread takes snapshots (governor mutex, then budget
// mutex). Built on its own for the ThreadSanitizer run (`make tsan`).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "talvo-scheduler/governor.hpp"
#include "talvo-scheduler/scheduler.hpp"

namespace talvo::scheduler {
namespace {

constexpr uint64_t kLimit = 1 << 20;
constexpr uint64_t kBytesPerToken = 64;

struct Measured final : CapacityProvider {
  std::optional<uint64_t> measure_total() const override { return uint64_t{1} << 30; }
  std::optional<uint64_t> measure_available() const override { return uint64_t{1} << 29; }
};

// A ceiling another thread moves, read without the budget's mutex.
struct MovingCeiling final : KvCeilingSource {
  std::atomic<uint64_t> value{kLimit};
  uint64_t ceiling() const override { return value.load(std::memory_order_relaxed); }
};

TEST(BudgetConcurrency, SchedulersOnManyThreadsShareOneBudget) {
  auto governor = ResourceGovernor::create({{ResourceLimit::Bytes{kLimit}}, {ResourceLimit::Auto{}}, std::nullopt},
                                           {std::make_shared<Measured>(), std::make_shared<Measured>(), nullptr},
                                           {}, {kBytesPerToken * 16, 16, true});
  ASSERT_TRUE(governor.is_ok());
  auto ceiling = std::make_shared<MovingCeiling>();
  std::atomic<bool> stop{false}, over{false};
  std::atomic<uint64_t> admitted{0}, refused{0};

  std::thread mover([&] {
    for (uint64_t i = 0; !stop.load(); ++i) ceiling->value.store(kLimit / 2 + (i * 7919) % kLimit);
  });
  std::thread watcher([&] {
    while (!stop.load()) {
      GovernorSnapshot s = governor->snapshot();
      if (s.kv_budget.used > kLimit) over = true;
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < 6; ++t) {
    workers.emplace_back([&, t] {
      KvByteBudget budget = governor->kv_budget();
      budget.set_ceiling_source(ceiling);
      Scheduler s({kBytesPerToken, 4}, budget);
      for (uint64_t i = 0; i < 3000; ++i) {
        uint64_t seq = t * 100000 + i;
        s.enqueue(seq, 16 + (i * 31 + t) % 200, 1 + (i * 17) % 400, 0);
        if (s.admit_next().is_ok()) {
          ++admitted;
        } else {
          ++refused;
          s.cancel_request(s.waiting().front().request_id);
        }
        if (s.running().size() == 4 || i % 3 == 0)
          if (!s.running().empty()) s.finish_sequence(s.running().front().seq_id);
        // Exact reservations from the same budget, outside any scheduler.
        if (budget.reserve_exact(kBytesPerToken).is_ok()) budget.release(kBytesPerToken);
      }
      while (!s.running().empty()) s.finish_sequence(s.running().front().seq_id);
    });
  }
  for (auto& w : workers) w.join();
  stop = true;
  mover.join();
  watcher.join();
  EXPECT_FALSE(over.load());
  EXPECT_GT(admitted.load(), 0u);
  EXPECT_EQ(governor->kv_budget().snapshot().used, 0u);  // every byte came back
}

}  // namespace
}  // namespace talvo::scheduler
