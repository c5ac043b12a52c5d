#include <gtest/gtest.h>

#include "dovra-eager/tensor.hpp"
#include "dovra-eager/host_provider.hpp"

namespace dovra::eager {
namespace {

using testing::HostProvider;

TEST(EagerTensor, SizesFollowTheElementType) {
  struct Case {
    ir::DataType dtype;
    std::vector<uint64_t> shape;
    size_t bytes;
  };
  const Case cases[] = {
      {ir::DataType::Float32, {}, 4},  {ir::DataType::Float32, {2, 0}, 0}, {ir::DataType::Int4, {3}, 2},
      {ir::DataType::Uint2, {5}, 2},   {ir::DataType::String, {4}, 0},     {ir::DataType::Float16, {2, 3}, 12},
  };
  auto provider = std::make_shared<HostProvider>();
  for (const Case& c : cases) {
    std::vector<uint8_t> src(c.bytes, 7);
    auto t = Tensor::from_raw_in(provider, c.dtype, c.shape, src);
    ASSERT_TRUE(t) << t.error().display();
    EXPECT_EQ(t.value().host_bytes().size(), c.bytes);
    EXPECT_GE(t.value().buffer().len(), std::max<size_t>(c.bytes, 1));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(t.value().data_ptr()) % 64, 0u);
    std::vector<uint8_t> longer(c.bytes + 1, 0);
    EXPECT_FALSE(Tensor::from_raw_in(provider, c.dtype, c.shape, longer));
  }
}

TEST(EagerTensor, SizeMismatchIsRefusedBeforeAllocating) {
  auto provider = std::make_shared<HostProvider>();
  std::vector<uint8_t> src(20);
  auto t = Tensor::from_raw_in(provider, ir::DataType::Float32, {2, 3}, src);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().display(),
            "execution provider error: kernel execution failed: Tensor::from_raw_in: 20 bytes for shape [2, 3] "
            "dtype Float32, expected 24");
  EXPECT_EQ(provider->allocations, 0);
}

TEST(EagerTensor, OverflowingShapeIsRefused) {
  auto provider = std::make_shared<HostProvider>();
  auto t = Tensor::zeros_in(provider, ir::DataType::Float32, {1ull << 40, 1ull << 40});
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().is_kernel());
  EXPECT_EQ(provider->allocations, 0);
}

TEST(EagerTensor, ZerosReadBackAndReleaseReturnsTheBuffer) {
  auto provider = std::make_shared<HostProvider>();
  provider->fail_deallocate = true;  // a refused deallocate is not an error of the release
  {
    auto t = Tensor::zeros_in(provider, ir::DataType::Float32, {2, 2});
    ASSERT_TRUE(t);
    auto bytes = t.value().host_bytes();
    EXPECT_EQ(bytes.size(), 16u);
    for (uint8_t b : bytes) EXPECT_EQ(b, 0);
    Tensor moved = std::move(t).value();
    EXPECT_EQ(moved.dtype(), ir::DataType::Float32);
  }
  EXPECT_EQ(provider->deallocations, 1);
  EXPECT_EQ(provider.use_count(), 1);
}

TEST(EagerTensor, WriteHostRefusesALongerSource) {
  auto provider = std::make_shared<HostProvider>();
  auto buffer = provider->allocate(4, 64).value();
  std::vector<uint8_t> src(5);
  auto r = write_host(buffer, src);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "execution provider error: kernel execution failed: write_host: source 5 bytes exceeds buffer 4 bytes");
}

TEST(EagerTensor, FromRawUsesTheSharedHostProvider) {
  float v = 1.5f;
  auto t = Tensor::from_raw(ir::DataType::Float32, {}, {reinterpret_cast<uint8_t*>(&v), 4});
  ASSERT_TRUE(t);
  EXPECT_EQ(t.value().provider(), eager_host_provider());
  EXPECT_EQ(t.value().device(), (ir::DeviceId{ir::DeviceType::cpu(), 0}));
}

}  // namespace
}  // namespace dovra::eager
