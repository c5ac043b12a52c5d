#include <gtest/gtest.h>

#include "dovra-support/env.hpp"
#include "talvo-kv/kv_bucket.hpp"

namespace talvo::kv {
namespace {

constexpr const char* kVar = "TALVO_KV_MIN_BUCKET";

struct Bucket : ::testing::Test {
  void SetUp() override { saved = dovra::support::read_env(kVar); }
  void TearDown() override { dovra::support::write_env(kVar, saved); }
  void set(std::optional<std::string> v) { dovra::support::write_env(kVar, v); }
  std::optional<std::string> saved;
};

TEST_F(Bucket, PowersOfTwoAboveTheMinimumUnderTheCap) {
  set(std::nullopt);
  struct Case {
    uint64_t needed, max, want;
  };
  for (Case c : std::vector<Case>{{0, 4096, 256},
                                  {300, 4096, 512},
                                  {512, 4096, 512},
                                  {513, 4096, 1024},
                                  {300, 400, 400},
                                  {1, 100, 100},
                                  {(uint64_t{1} << 63) + 1, UINT64_MAX, UINT64_MAX}})
    EXPECT_EQ(kv_bucket_size(c.needed, c.max), c.want) << c.needed << " " << c.max;
}

TEST_F(Bucket, TheMinimumIsReadOnEveryCall) {
  set("1024");
  EXPECT_EQ(kv_bucket_size(10, 4096), 1024u);
  set("+64");
  EXPECT_EQ(kv_bucket_size(200, 4096), 256u);  // the power of two wins
  EXPECT_EQ(kv_bucket_size(10, 4096), 64u);
  for (const char* bad : {"0", "-5", " 64", "abc", "", "+", "64 ", "18446744073709551616", "1e3"}) {
    set(bad);
    EXPECT_EQ(kv_bucket_size(10, 4096), 256u) << "'" << bad << "'";
  }
  set("100000");
  EXPECT_EQ(kv_bucket_size(0, 0), 0u);
  EXPECT_EQ(kv_bucket_size(0, 5000), 5000u);
}

}  // namespace
}  // namespace talvo::kv
