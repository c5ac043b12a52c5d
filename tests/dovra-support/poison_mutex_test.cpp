#include "dovra-support/poison_mutex.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace dovra::support {
namespace {

TEST(PoisonMutex, HolderThatThrowsPoisonsIt) {
  PoisonMutex<std::vector<int>> m;
  {
    auto g = m.lock();
    ASSERT_TRUE(g);
    (*g)->push_back(1);
  }
  EXPECT_FALSE(m.is_poisoned());
  EXPECT_THROW(
      {
        auto g = m.lock();
        (*g)->push_back(2);
        throw std::runtime_error("half-way");
      },
      std::runtime_error);
  EXPECT_TRUE(m.is_poisoned());
  EXPECT_FALSE(m.lock().has_value());
  EXPECT_FALSE(m.lock().has_value());  // stays poisoned, and the lock was released
  m.clear_poison();
  auto g = m.lock();
  ASSERT_TRUE(g);
  EXPECT_EQ(**g, (std::vector<int>{1, 2}));
}

TEST(PoisonMutex, ExceptionsCaughtInsideTheHolderDoNotPoison) {
  PoisonMutex<int> m(5);
  {
    auto g = m.lock();
    try {
      throw std::runtime_error("handled");
    } catch (const std::runtime_error&) {
    }
    **g = 6;
  }
  EXPECT_FALSE(m.is_poisoned());
  EXPECT_EQ(**m.lock(), 6);
}

// Locking from a destructor that runs during unwinding is not itself a
// failure of that holder.
TEST(PoisonMutex, LockingWhileAnotherExceptionUnwindsDoesNotPoison) {
  PoisonMutex<int> m;
  struct Cleanup {
    PoisonMutex<int>& m;
    ~Cleanup() {
      auto g = m.lock();
      if (g) **g += 1;
    }
  };
  try {
    Cleanup c{m};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(m.is_poisoned());
  EXPECT_EQ(**m.lock(), 1);
}

TEST(PoisonMutex, GuardsExcludeEachOther) {
  PoisonMutex<long> m;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) **m.lock() += 1;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(**m.lock(), 40000);
}

}  // namespace
}  // namespace dovra::support
