#include "dovra-loader/expert_regions.hpp"

#include <gtest/gtest.h>

namespace dovra::loader {
namespace {

using ir::DataType;
using Status = ExpertCatalogStatus;

ir::InitializerData external(DataType dtype, std::vector<uint64_t> dims, uint64_t offset, uint64_t length) {
  return {ir::ExternalInitializer{"/m/experts.bin", offset, length, dtype, std::move(dims)}};
}

ExpertLayout layout(uint64_t experts, uint64_t rows, uint64_t cols) {
  ExpertLayout l;
  l.experts = experts;
  l.rows = rows;
  l.cols = cols;
  return l;
}

TEST(ExpertCatalog, CutsOneRegionPerExpertAtAbsoluteOffsets) {
  auto c = expert_catalog(external(DataType::Uint8, {4, 8, 16}, 1000, 512), layout(4, 8, 16));
  ASSERT_TRUE(c.status.validated());
  EXPECT_EQ(c.regions, (std::vector<ExpertRegion>{{0, 1000, 128}, {1, 1128, 128}, {2, 1256, 128}, {3, 1384, 128}}));
  EXPECT_EQ(c.path, "/m/experts.bin");
  EXPECT_EQ(c.offset, 1000u);
  EXPECT_EQ(c.length, 512u);
  EXPECT_EQ(c.dtype, DataType::Uint8);
}

TEST(ExpertCatalog, SubByteExpertsRoundTheirBytesUp) {
  // 3 x 5 four-bit elements take 8 bytes per expert.
  auto c = expert_catalog(external(DataType::Int4, {2, 3, 5}, 0, 16), layout(2, 3, 5));
  ASSERT_TRUE(c.status.validated());
  EXPECT_EQ(c.regions, (std::vector<ExpertRegion>{{0, 0, 8}, {1, 8, 8}}));
}

TEST(ExpertCatalog, ZeroExpertsValidateWithoutRegions) {
  auto c = expert_catalog(external(DataType::Float32, {0, 2, 2}, 0, 0), layout(0, 2, 2));
  EXPECT_TRUE(c.status.validated());
  EXPECT_TRUE(c.regions.empty());
}

TEST(ExpertCatalog, InMemoryFormGivesBufferOffsetsAndNoPath) {
  auto c = expert_catalog_in_memory(DataType::Float16, {2, 2, 2}, 16, layout(2, 2, 2));
  ASSERT_TRUE(c.status.validated());
  EXPECT_EQ(c.path, std::nullopt);
  EXPECT_EQ(c.regions, (std::vector<ExpertRegion>{{0, 0, 8}, {1, 8, 8}}));
}

// The first failing test decides; only a validated catalog has regions.
TEST(ExpertCatalog, StatusesInDecisionOrder) {
  ir::TensorData inline_tensor;
  inline_tensor.dtype = DataType::Uint8;
  inline_tensor.data = support::Bytes::copy_of("abcd");
  ExpertLayout other_code = layout(4, 8, 16);
  other_code.layout_code = 2;
  ExpertLayout strided = layout(4, 8, 16);
  strided.non_contiguous = true;
  auto with_block = [](uint64_t bits, uint64_t block_size, uint64_t per_row) {
    ExpertLayout l = layout(4, 8, 16);
    l.block = ExpertBlockLayout{bits, block_size, per_row};
    return l;
  };
  auto good = external(DataType::Uint8, {4, 8, 16}, 1000, 512);

  auto inline_c = expert_catalog({inline_tensor}, other_code);
  EXPECT_TRUE(inline_c.status.as<Status::InlineTensor>());
  EXPECT_EQ(inline_c.length, 4u);
  EXPECT_EQ(expert_catalog(good, other_code).status.as<Status::UnsupportedLayout>()->code, 2);
  EXPECT_TRUE(expert_catalog(good, strided).status.as<Status::NonContiguous>());
  for (auto dims : {std::vector<uint64_t>{4, 8}, std::vector<uint64_t>{4, 8, 16, 1}, std::vector<uint64_t>{4, 16, 8}}) {
    auto c = expert_catalog(external(DataType::Uint8, dims, 0, 512), layout(4, 8, 16));
    const auto* mismatch = c.status.as<Status::ShapeMismatch>();
    ASSERT_TRUE(mismatch);
    EXPECT_EQ(mismatch->expected, (std::array<uint64_t, 3>{4, 8, 16}));
    EXPECT_EQ(mismatch->actual, dims);
  }
  struct Block {
    ExpertLayout layout;
    const char* message;
  };
  for (const Block& b : {Block{with_block(3, 32, 1), "bits=3, block_size=32, blocks_per_row=1"},
                         Block{with_block(16, 32, 1), "bits=16, block_size=32, blocks_per_row=1"},
                         Block{with_block(0, 32, 1), "bits=0, block_size=32, blocks_per_row=1"},
                         Block{with_block(4, 0, 1), "bits=4, block_size=0, blocks_per_row=1"},
                         Block{with_block(4, 32, 0), "bits=4, block_size=32, blocks_per_row=0"}}) {
    auto catalog = expert_catalog(good, b.layout);
    const auto* invalid = catalog.status.as<Status::InvalidBlockLayout>();
    ASSERT_TRUE(invalid) << b.message;
    EXPECT_EQ(invalid->message, b.message);
  }
  for (uint64_t bits : {1, 2, 4, 8}) EXPECT_TRUE(expert_catalog(good, with_block(bits, 32, 1)).status.validated());
  auto short_catalog = expert_catalog(external(DataType::Uint8, {4, 8, 16}, 1000, 500), layout(4, 8, 16));
  const auto* short_tensor = short_catalog.status.as<Status::LengthMismatch>();
  ASSERT_TRUE(short_tensor);
  EXPECT_EQ(short_tensor->computed, 512u);
  EXPECT_EQ(short_tensor->actual, 500u);
}

TEST(ExpertCatalog, ArithmeticFailuresNameTheirStep) {
  constexpr uint64_t kBig = uint64_t{1} << 40;
  struct Case {
    ir::InitializerData entry;
    ExpertLayout layout;
    std::string message;
  };
  std::vector<Case> cases = {
      {external(DataType::Uint8, {1, kBig, kBig * 2}, 0, 0), layout(1, kBig, kBig * 2),
       "per-expert element count overflow"},
      {external(DataType::Float32, {1, 1ull << 31, 1ull << 31}, 0, 0), layout(1, 1ull << 31, 1ull << 31),
       "per-expert byte count overflow"},
      {external(DataType::Uint16, {1, 1ull << 31, 1ull << 31}, 0, 0), layout(1, 1ull << 31, 1ull << 31),
       "per-expert byte count exceeds isize::MAX"},
      {external(DataType::Uint8, {1ull << 24, kBig, 1}, 0, 0), layout(1ull << 24, kBig, 1),
       "expert tensor byte count overflow"},
      {external(DataType::Uint8, {1ull << 23, kBig, 1}, 0, 0), layout(1ull << 23, kBig, 1),
       "expert tensor byte count exceeds isize::MAX"},
      {external(DataType::Uint8, {2, 1, 8}, uint64_t{INT64_MAX} - 8, 16), layout(2, 1, 8),
       "expert tensor absolute endpoint exceeds isize::MAX"},
      {external(DataType::Uint8, {2, 1, 8}, UINT64_MAX - 8, 16), layout(2, 1, 8),
       "expert tensor absolute endpoint overflow"},
  };
  for (auto& c : cases) {
    auto catalog = expert_catalog(c.entry, c.layout);
    const auto* failed = catalog.status.as<Status::Arithmetic>();
    ASSERT_TRUE(failed) << c.message;
    EXPECT_EQ(failed->message, c.message);
    EXPECT_TRUE(catalog.regions.empty());
  }
}

TEST(NamedArithmetic, ReportsWhichBoundBroke) {
  // A zero factor gives 0, but only when the other factors' product fits.
  EXPECT_EQ(*named_product("n", {0, UINT64_MAX}), 0u);
  EXPECT_EQ(named_product("n", {UINT64_MAX, 0, 2}).error(), "n overflow");
  EXPECT_EQ(*named_product("n", {}), 1u);
  EXPECT_EQ(named_storage_bytes("s", DataType::Undefined, 0).error(), "s overflow");
  EXPECT_EQ(named_storage_bytes("s", DataType::Float64, 1ull << 61).error(), "s overflow");
  EXPECT_EQ(named_storage_bytes("s", DataType::Uint8, uint64_t{INT64_MAX} + 1).error(), "s exceeds isize::MAX");
  EXPECT_EQ(*named_storage_bytes("s", DataType::Uint4, 3), 2u);
  EXPECT_EQ(named_mul("m", 1ull << 32, 1ull << 32).error(), "m overflow");
  EXPECT_EQ(named_mul("m", 1ull << 32, 1ull << 31).error(), "m exceeds isize::MAX");
  EXPECT_EQ(named_byte_range("r", 3, 4)->second, 16u);
  EXPECT_EQ(named_byte_range("r", 1ull << 32, 1ull << 32).error(), "r start offset overflow");
  EXPECT_EQ(named_byte_range("r", 1, UINT64_MAX / 2 + 1).error(), "r end offset overflow");
  EXPECT_EQ(named_byte_range("r", 1, 1ull << 62).error(), "r exceeds isize::MAX");
}

}  // namespace
}  // namespace dovra::loader
