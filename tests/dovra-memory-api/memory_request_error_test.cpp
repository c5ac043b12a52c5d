#include <gtest/gtest.h>

#include <fmt/format.h>

#include "dovra-memory-api/memory_request_error.hpp"

namespace dovra::memory {
namespace {

struct FakeCause : ErrorCause {
  std::string display() const override { return "driver said no"; }
  std::string debug() const override { return "DriverError(7)"; }
};

TEST(MemoryRequestError, DisplayTexts) {
  MemoryRequestError capacity{MemoryRequestError::CapacityUnavailable{
      "device", 4096, 1024, MemoryRole::workspace(false), "reclaim stopped early", nullptr}};
  struct Row {
    MemoryRequestError error;
    const char* text;
  };
  const Row rows[] = {
      {MemoryRequestError::tier_exhausted(MemoryTier::Device, 100, 900, 960, 60,
                                          MemoryRole::kv_cache()),
       "cannot reserve 100 bytes of device memory for KvCache: 900 of 960 bytes are already "
       "leased, leaving 60; free memory by closing sessions, lower the demand, or raise the "
       "device limit"},
      {MemoryRequestError::invalid_request(MemoryTier::Disk, 5, "bad size"),
       "cannot reserve 5 bytes of disk memory: bad size"},
      {MemoryRequestError::allocation_failed(MemoryTier::Host, 18446744073709551615ull, "oom"),
       "cannot allocate 18446744073709551615 bytes of host memory: oom"},
      {capacity,
       "cannot make 4096 bytes of device capacity available for Workspace { step_scoped: false }: "
       "only 1024 bytes became available; reclaim stopped early"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.error.display(), r.text);
    EXPECT_EQ(fmt::format("{}", r.error), r.text);
  }
}

TEST(MemoryRequestError, DebugFormsNameVariantAndFields) {
  EXPECT_EQ(MemoryRequestError::tier_exhausted(MemoryTier::Host, 1, 2, 3, 0,
                                               MemoryRole::workspace(true))
                .debug(),
            "TierExhausted { tier: \"host\", requested: 1, used: 2, limit: 3, available: 0, role: "
            "Workspace { step_scoped: true } }");
  EXPECT_EQ(MemoryRequestError::invalid_request(MemoryTier::Device, 9, "why").debug(),
            "InvalidRequest { tier: \"device\", requested: 9, reason: \"why\" }");
  EXPECT_EQ(MemoryRequestError::allocation_failed(MemoryTier::Host, 0, "a \"b\"").debug(),
            "AllocationFailed { tier: \"host\", requested: 0, reason: \"a \\\"b\\\"\" }");
  MemoryRequestError with_source{MemoryRequestError::CapacityUnavailable{
      "device", 8, 0, MemoryRole::weights(), "d", std::make_shared<FakeCause>()}};
  EXPECT_EQ(with_source.debug(),
            "CapacityUnavailable { tier: \"device\", requested: 8, available: 0, role: Weights, "
            "detail: \"d\", source: Some(DriverError(7)) }");
  // The cause is for walkers, never part of the text.
  EXPECT_EQ(with_source.display().find("driver said no"), std::string::npos);
}

TEST(MemoryRequestError, TierAndRequestedOfEveryVariant) {
  MemoryRequestError e = MemoryRequestError::allocation_failed(MemoryTier::Disk, 77, "x");
  EXPECT_EQ(e.tier(), "disk");
  EXPECT_EQ(e.requested(), 77u);
  EXPECT_EQ(MemoryRequestError::tier_exhausted(MemoryTier::Device, 5, 0, 0, 0,
                                               MemoryRole::kv_cache())
                .requested(),
            5u);
}

}  // namespace
}  // namespace dovra::memory
