#include "dovra-ep-api/device_buffer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>

#include "dovra-ep-api/owner_identity.hpp"
#include "dovra-ep-api/provider_slot.hpp"
#include "testing/fault.hpp"

namespace dovra::ep {
namespace {

struct CountingReleaser final : BufferReleaser {
  void release(std::byte*, uint64_t len, uint64_t) noexcept override { released_bytes += len; }
  uint64_t released_bytes = 0;
};

struct CountingOwner final : BindingOwner {
  explicit CountingOwner(int& drops) : drops(drops) {}
  ~CountingOwner() override { ++drops; }
  int& drops;
};

const DeviceId kCpu{DeviceType::cpu(), 0};

TEST(DeviceBuffer, OwnedBufferReturnsItsMemoryWhenDropped) {
  auto releaser = std::make_shared<CountingReleaser>();
  std::byte storage[16];
  {
    auto b = DeviceBuffer::from_raw_parts(storage, kCpu, 16, 8, releaser);
    DeviceBuffer moved = std::move(b);  // only the last holder releases
  }
  EXPECT_EQ(releaser->released_bytes, 16u);
  auto taken = DeviceBuffer::from_raw_parts(storage, kCpu, 16, 8, releaser);
  EXPECT_EQ(std::move(taken).into_raw(), storage);  // the caller owns it now
  EXPECT_EQ(releaser->released_bytes, 16u);
}

TEST(DeviceBuffer, BorrowedBufferReleasesNothing) {
  std::byte storage[4];
  auto b = DeviceBuffer::from_borrowed_parts(storage, kCpu, 4, 1);
  EXPECT_EQ(b.ownership(), BufferOwnership::Borrowed);
  EXPECT_EQ(std::move(b).into_raw(), storage);
}

TEST(DeviceBuffer, NullPointersAreFaults) {
  EXPECT_EQ(testing::fault_message([] { (void)DeviceBuffer::from_borrowed_parts(nullptr, kCpu, 1, 1); }),
            "DeviceBuffer::from_borrowed_parts: null pointer");
  EXPECT_EQ(testing::fault_message([] {
              (void)DeviceBuffer::from_raw_parts(nullptr, kCpu, 1, 1, std::make_shared<CountingReleaser>());
            }),
            "DeviceBuffer::from_raw_parts: null pointer");
}

TEST(DeviceBuffer, BindingIssuedBufferRefusesTheBarePointerButReleasesItsOwner) {
  int drops = 0;
  std::byte storage[4];
  auto b = DeviceBuffer::from_binding(BufferOwnership::OwningAllocation,
                                      std::make_unique<CountingOwner>(drops), storage, kCpu, 4, 1);
  std::string message = testing::fault_message([&] { (void)std::move(b).into_raw(); });
  EXPECT_EQ(message.rfind("DeviceBuffer::into_raw: this buffer carries a binding-issued owning "
                          "allocation", 0), 0u);
  EXPECT_EQ(drops, 1);
}

TEST(OwnerIdentity, CountsFromOneAndRefusesToWrap) {
  std::atomic<uint64_t> counter{1};
  EXPECT_EQ(take_owner_identity(counter), 1u);
  EXPECT_EQ(take_owner_identity(counter), 2u);
  std::atomic<uint64_t> last{std::numeric_limits<uint64_t>::max()};
  EXPECT_EQ(testing::fault_message([&] { (void)take_owner_identity(last); }),
            "device validation owner identity space exhausted; refusing to wrap and create an ABA "
            "collision");
  // The two process-wide counters are independent.
  uint64_t executor = next_executor_owner_identity();
  uint64_t validation = next_validation_owner_identity();
  EXPECT_EQ(next_executor_owner_identity(), executor + 1);
  EXPECT_EQ(next_validation_owner_identity(), validation + 1);
}

// A provider whose initialize always fails.
class BrokenProvider final : public ExecutionProvider {
 public:
  std::string_view name() const override { return "broken_ep"; }
  DeviceId device() const override { return kCpu; }
  EpResult<void> initialize(const ProviderOptions&) override {
    return support::err(EpError::kernel_failed("bad placement mode"));
  }
  EpResult<void> shutdown() override { return support::ok; }
  CompileOutcome compile_kernel(const ir::Node&, uint64_t, std::span<const std::vector<ir::Dim>>,
                                std::span<const DataType>, std::span<const ir::TensorLayout>) const override {
    return support::err(std::string("no"));
  }
  EpResult<std::unique_ptr<Kernel>> create_kernel(const ir::Node&, std::span<const std::vector<uint64_t>>,
                                                  uint64_t) const override {
    return support::err(EpError::NotInitialized{});
  }
  EpResult<DeviceBuffer> allocate(uint64_t, uint64_t) const override {
    return support::err(EpError::NotInitialized{});
  }
  EpResult<void> deallocate(DeviceBuffer) const override { return support::ok; }
  EpResult<void> copy(const DeviceBuffer&, DeviceBuffer&, uint64_t) const override { return support::ok; }
};

TEST(SharedProviderSlot, InitializeFailureReachesEveryUser) {
  int built = 0;
  SharedProviderSlot slot([&] {
    ++built;
    return std::make_unique<BrokenProvider>();
  });
  for (int user = 0; user < 3; ++user) {
    auto p = slot.get();
    ASSERT_TRUE(p.is_err());
    EXPECT_EQ(p.error().display(), "kernel execution failed: bad placement mode");
  }
  EXPECT_EQ(built, 1);  // built and initialised once, not retried per user
}

}  // namespace
}  // namespace dovra::ep
