#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "dovra-memory-api/host_allocator.hpp"

namespace dovra::memory {
namespace {

constexpr const char* kLayoutText =
    "cannot reserve 16 bytes of host memory: the requested size and alignment are not a valid "
    "layout; the alignment must be a power of two and the rounded size must not overflow";

TEST(HostAllocator, AllocatesAlignedWritableBlocks) {
  struct Row {
    uint64_t size, align;
  };
  for (Row r : {Row{0, 8}, Row{1, 1}, Row{100, 64}, Row{4096, 4096}, Row{70000, 256}}) {
    auto block = HostAllocator::allocate_raw(r.size, r.align);
    ASSERT_TRUE(block.is_ok()) << r.size << "@" << r.align;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(*block) % r.align, 0u);
    std::memset(*block, 0xAB, r.size == 0 ? 1 : r.size);  // a zero size still yields one byte
    HostAllocator::dealloc_raw(*block, r.size, r.align);
  }
}

TEST(HostAllocator, RefusesInvalidLayoutsWithoutAllocating) {
  for (uint64_t align : {uint64_t{3}, uint64_t{0}, uint64_t{24}}) {
    auto block = HostAllocator::allocate_raw(16, align);
    ASSERT_TRUE(block.is_err());
    EXPECT_EQ(block.error().display(), kLayoutText);
    ASSERT_EQ(block.error().v.index(), 1u);  // InvalidRequest
    EXPECT_EQ(block.error().requested(), 16u);
  }
}

TEST(HostAllocator, LayoutBoundaryAtTheSignedRange) {
  constexpr uint64_t kSigned = uint64_t{1} << 63;
  auto too_big = HostAllocator::allocate_raw(kSigned - 8, 16);
  ASSERT_TRUE(too_big.is_err());
  EXPECT_EQ(too_big.error().v.index(), 1u);
  EXPECT_EQ(too_big.error().requested(), kSigned - 8);
  // Passes the layout check; the system allocator then refuses it.
  auto refused = HostAllocator::allocate_raw(kSigned - 16, 16);
  ASSERT_TRUE(refused.is_err());
  EXPECT_EQ(refused.error().display(),
            fmt::format("cannot allocate {} bytes of host memory: the system allocator refused "
                        "bytes the governor had granted; the process is out of address space or "
                        "the host is out of memory",
                        kSigned - 16));
}

TEST(HostAllocator, ReturningWithAnInvalidLayoutDoesNothing) {
  auto block = HostAllocator::allocate_raw(32, 16);
  ASSERT_TRUE(block.is_ok());
  HostAllocator::dealloc_raw(*block, 32, 3);  // ignored: no such block can exist
  std::memset(*block, 1, 32);                 // still ours
  HostAllocator::dealloc_raw(*block, 32, 16);
}

}  // namespace
}  // namespace dovra::memory
