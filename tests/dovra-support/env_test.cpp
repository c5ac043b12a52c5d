#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "dovra-support/env.hpp"

namespace dovra::support {
namespace {

constexpr const char* kVar = "DOVRA_TEST_ENV_SWITCH";

TEST(Env, WrittenValuesReadBackAndRemovalUnsets) {
  write_env(kVar, "abc");
  EXPECT_EQ(read_env(kVar), std::optional<std::string>("abc"));
  write_env(kVar, "");
  EXPECT_EQ(read_env(kVar), std::optional<std::string>(""));
  write_env(kVar, std::nullopt);
  EXPECT_EQ(read_env(kVar), std::nullopt);
}

// Readers of a switch consulted on every call race with writers; under the
// one lock every read sees a whole value.
TEST(Env, ReadsAndWritesOnManyThreadsSeeWholeValues) {
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (t % 2 == 0) {
          write_env(kVar, (i % 2) ? std::optional<std::string>("1111") : std::nullopt);
        } else {
          std::optional<std::string> v = read_env(kVar);
          if (v && *v != "1111") torn = true;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(torn.load());
  write_env(kVar, std::nullopt);
}

}  // namespace
}  // namespace dovra::support
