#include "dovra-ep-cpu/cpu_provider.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "dovra-ep-cpu/host_copy.hpp"
#include "dovra-ep-cpu/shared_providers.hpp"
#include "testing/fault.hpp"

namespace dovra::ep_cpu {
namespace {

using Kind = ep::DeviceType::Kind;

// A provider whose cache keeps blocks of any size, so reuse is observable.
std::unique_ptr<CpuExecutionProvider> provider_with_cache(uint64_t budget = 1 << 20) {
  return std::make_unique<CpuExecutionProvider>(
      std::vector<FamilyRow>(),
      std::make_shared<memory::LargeAllocCache>(budget, /*floor_bytes=*/0));
}

template <class R>
std::string error_text(const R& r) {
  return r.is_err() ? r.error().display() : "<ok>";
}

TEST(CpuProvider, IdentityAndLifecycle) {
  auto p = cpu_provider_new();
  EXPECT_EQ(p->name(), "cpu_ep");
  EXPECT_EQ(p->device(), (ep::DeviceId{ep::DeviceType::cpu(), 0}));
  EXPECT_TRUE(p->initialize({}).is_ok());
  EXPECT_TRUE(p->shutdown().is_ok());
  EXPECT_EQ(error_text(p->device_argmax({})),
            "kernel execution failed: cpu_ep: device argmax is not supported");
  EXPECT_EQ(error_text(p->restore_epcontext({})), "EP cpu_ep does not support EPContext save/load");
  auto shared = shared_cpu_provider();
  ASSERT_TRUE(shared.is_ok());
  EXPECT_EQ(shared.value().get(), shared_cpu_provider().value().get());
  EXPECT_NE(create_cpu_provider().value().get(), create_cpu_provider().value().get());
}

TEST(CpuProvider, AllocationAlignmentRules) {
  auto p = provider_with_cache();
  for (uint64_t align : {0u, 3u, 48u})
    EXPECT_EQ(error_text(p->allocate(64, align)), "allocation alignment mismatch") << align;
  for (uint64_t align : {1u, 64u, 4096u}) {
    auto b = p->allocate(100, align);
    ASSERT_TRUE(b.is_ok()) << align;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b->data()) % align, 0u);
    EXPECT_EQ(b->len(), 100u);
    EXPECT_EQ(b->align(), align);
    EXPECT_EQ(b->ownership(), ep::BufferOwnership::Owned);
  }
  EXPECT_EQ(p->allocate(0, 8).value().len(), 0u);
}

TEST(CpuProvider, OversizedRequestReportsTheAllocatorText) {
  auto p = provider_with_cache();
  auto r = p->allocate(std::numeric_limits<uint64_t>::max() - 8, 64);
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(error_text(r).rfind("kernel execution failed: cpu_ep: could not allocate "
                                "18446744073709551607 bytes aligned to 64: ", 0), 0u);
}

TEST(CpuProvider, ReleasedBlocksComeBackThroughTheCache) {
  auto p = provider_with_cache();
  std::byte* first = nullptr;
  {
    auto b = p->allocate(4096, 64).value();
    first = b.data();
    ASSERT_TRUE(p->deallocate(std::move(b)).is_ok());
  }
  {
    auto again = p->allocate(4096, 64).value();
    EXPECT_EQ(again.data(), first);
    // Dropped without deallocate: the buffer still returns its block.
  }
  EXPECT_EQ(p->allocate(4096, 64).value().data(), first);
  EXPECT_EQ(p->host_cache().stats().hits, 2u);
}

TEST(CpuProvider, ForeignBuffersAreErrorsNotAborts) {
  auto p = provider_with_cache();
  std::vector<std::byte> storage(8);
  auto cuda = ep::DeviceBuffer::from_borrowed_parts(storage.data(), {{Kind::Cuda, 0}, 0}, 8, 1);
  auto host = p->allocate(8, 8).value();
  EXPECT_EQ(error_text(p->copy(cuda, host, 4)), "kernel execution failed: cpu_ep::copy: foreign src buffer");
  EXPECT_EQ(error_text(p->copy(host, cuda, 4)), "kernel execution failed: cpu_ep::copy: foreign dst buffer");
  EXPECT_EQ(error_text(p->deallocate(std::move(cuda))),
            "kernel execution failed: cpu_ep: refusing to deallocate a buffer from device "
            "DeviceId { device_type: Cuda, index: 0 }");
}

// A binding-issued buffer must go back through the memory layer with its
// owner; deallocate refuses to turn it into a bare pointer, and the owner is
// still released on the way out.
struct CountingOwner final : ep::BindingOwner {
  explicit CountingOwner(int* released) : released(released) {}
  ~CountingOwner() override { ++*released; }
  int* released;
};

TEST(CpuProvider, BindingIssuedBuffersAreNotFreedAsPlainBlocks) {
  auto p = provider_with_cache();
  std::vector<std::byte> storage(16);
  int released = 0;
  auto bound = ep::DeviceBuffer::from_binding(ep::BufferOwnership::OwningAllocation,
                                              std::make_unique<CountingOwner>(&released),
                                              storage.data(), p->device(), 16, 8);
  auto fault = dovra::testing::fault_message([&] { (void)p->deallocate(std::move(bound)); });
  EXPECT_EQ(fault.rfind("DeviceBuffer::into_raw: this buffer carries a binding-issued owning allocation", 0), 0u);
  EXPECT_EQ(released, 1);
  EXPECT_EQ(p->host_cache().stats().retained, 0u);
}

TEST(CpuProvider, InheritedRangedUploadNamesTheProvider) {
  auto p = provider_with_cache();
  auto dst = p->allocate(64, 64).value();
  std::vector<uint8_t> src(16, 9);
  ASSERT_TRUE(p->upload_range_from_host(src, dst, 48).is_ok());
  EXPECT_EQ(dst.data()[63], std::byte(9));
  EXPECT_EQ(error_text(p->upload_range_from_host(src, dst, 60)),
            "kernel execution failed: cpu_ep: host upload range 60..76 exceeds destination 64 bytes");
}

TEST(CpuProvider, CopyBounds) {
  auto p = provider_with_cache();
  auto src = p->allocate(16, 8).value();
  auto dst = p->allocate(16, 8).value();
  for (int i = 0; i < 16; ++i) src.data()[i] = std::byte(i);
  ASSERT_TRUE(p->copy_with_completion(src, dst, 16).is_ok());
  EXPECT_EQ(dst.data()[15], std::byte(15));
  EXPECT_EQ(error_text(p->copy(src, dst, 17)),
            "kernel execution failed: cpu_ep::copy: size 17 exceeds src 16 or dst 16");
  auto small = p->allocate(4, 8).value();
  EXPECT_EQ(error_text(p->copy(src, small, 5)),
            "kernel execution failed: cpu_ep::copy: size 5 exceeds src 16 or dst 4");
  EXPECT_TRUE(p->copy(src, small, 0).is_ok());
}

TEST(CpuProvider, UploadByDeviceKind) {
  auto p = provider_with_cache();
  std::vector<uint8_t> storage(8, 0), src{1, 2, 3};
  auto mlx = ep::DeviceBuffer::from_borrowed_parts(storage.data(), {{Kind::Mlx, 0}, 0}, 8, 1);
  ASSERT_TRUE(p->upload_from_host(src, mlx).is_ok());
  EXPECT_EQ(storage, (std::vector<uint8_t>{1, 2, 3, 0, 0, 0, 0, 0}));
  auto cuda = ep::DeviceBuffer::from_borrowed_parts(storage.data(), {{Kind::Cuda, 1}, 0}, 8, 1);
  EXPECT_EQ(error_text(p->upload_from_host(src, cuda)),
            "kernel execution failed: cpu_ep: host upload is not implemented for device "
            "DeviceId { device_type: Cuda, index: 0 }");
  std::vector<uint8_t> big(9, 1);
  EXPECT_EQ(error_text(p->upload_from_host(big, mlx)),
            "kernel execution failed: cpu_ep: host upload of 9 bytes exceeds destination 8 bytes");
}

TEST(HostCopy, ChunkPlans) {
  struct Case { uint64_t n, threshold, threads, chunks, chunk_bytes; };
  const Case cases[] = {
      {10, 0, 16, 1, 0},   // threshold 0: always one copy
      {10, 1, 16, 5, 2},   // c = 8, ceil(10 / 8) = 2
      {10, 1, 1, 1, 0},    // a one-thread pool copies once
      {10, 11, 16, 1, 0},  // below the threshold
      {4194304, 4194304, 4, 4, 1048576},
      {7, 1, 3, 3, 3},
  };
  for (const Case& c : cases) {
    CopyPlan plan = plan_host_copy(c.n, c.threshold, c.threads);
    EXPECT_EQ(plan.chunks, c.chunks) << c.n << "/" << c.threads;
    EXPECT_EQ(plan.chunk_bytes, c.chunk_bytes) << c.n << "/" << c.threads;
  }
  std::vector<std::byte> src(10), dst(10);
  for (int i = 0; i < 10; ++i) src[i] = std::byte(i + 1);
  copy_host_bytes(dst.data(), src.data(), 10, plan_host_copy(10, 1, 16), task_runtime::global_work_pool());
  EXPECT_EQ(dst, src);
}

}  // namespace
}  // namespace dovra::ep_cpu
