#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "talvo-kv/page.hpp"

namespace talvo::kv {
namespace {

// One layer, H = 2, D = 4, P = 16, key int8 and value f32.
Page mixed_page() {
  std::vector<KvStorageKind> kinds = {KvStorageKind::Int8, KvStorageKind::F32};
  return Page::create(0, 0, 16, {{2, 4}}, &kinds);
}

TEST(PagePayload, LayoutOfAMixedPage) {
  Page page = mixed_page();
  EXPECT_EQ(page.storage_size, (PageStorageSize{128, 128, 0, 32}));
  ASSERT_EQ(page.layouts.size(), 2u);
  EXPECT_EQ(page.layouts[0].scale_offset, 0u);
  EXPECT_EQ(page.layouts[1].f32_offset, 0u);
  EXPECT_EQ(page.layouts[1].scale_offset, 32u);  // totals carried forward
  EXPECT_EQ(page.layouts[1].int8_offset, 128u);
  EXPECT_EQ(page.store->byte_len(), 768u);
  EXPECT_EQ(page.store->residency(), PageResidency::gpu(0));
  EXPECT_EQ(page.ref_count, 0u);
}

TEST(PagePayload, PagesWithoutStorageKindsHaveNoTensors) {
  Page page = Page::create(3, 1, 16, {{2, 4}}, nullptr);
  EXPECT_TRUE(page.layouts.empty());
  EXPECT_EQ(page.store->byte_len(), 0u);
  EXPECT_EQ(page.store->residency(), PageResidency::gpu(1));
}

struct Int8Row {
  std::vector<float> in;
  float scale;
  std::vector<int8_t> codes;
};

TEST(PagePayload, Int8RowsScaleRoundAndClamp) {
  const float inf = std::numeric_limits<float>::infinity();
  const Int8Row rows[] = {
      {{0, 0, 0, 0}, 1.0f, {0, 0, 0, 0}},
      {{1, -2, 127, 0.5f}, 1.0f, {1, -2, 127, 1}},
      {{254, -254, 1, 0}, 2.0f, {127, -127, 1, 0}},
      {{0, inf, -inf, 0}, 1.0f, {0, 127, -127, 0}},
  };
  for (const Int8Row& r : rows) {
    Page page = mixed_page();
    ASSERT_TRUE(write_head_row(page, 0, 1, 5, r.in).is_ok());
    PageHostSlices s = *page.store->host_slices();
    EXPECT_EQ(s.quant_scales[16 + 5], r.scale);
    for (size_t d = 0; d < 4; ++d) {
      EXPECT_EQ(s.quantized_data[(16 + 5) * 4 + d], r.codes[d]);
      EXPECT_EQ(*read_element(page, 0, 1, 5, d), float(r.codes[d]) * r.scale);
    }
  }
}

TEST(PagePayload, ResetClearsCodesAndScales) {
  Page page = mixed_page();
  ASSERT_TRUE(write_head_row(page, 0, 0, 0, std::vector<float>{254, 1, 2, 3}).is_ok());
  ASSERT_TRUE(write_head_row(page, 1, 1, 15, std::vector<float>{1, 2, 3, 4}).is_ok());
  EXPECT_EQ(*read_element(page, 1, 1, 15, 3), 4.0f);
  page.store->reset();
  PageHostSlices s = *page.store->host_slices();
  for (int8_t c : s.quantized_data) EXPECT_EQ(c, 0);
  for (float v : s.data) EXPECT_EQ(v, 0.0f);
  for (float v : s.quant_scales) EXPECT_EQ(v, 1.0f);
}

TEST(PagePayload, CopyFromHostRefusesOtherLayoutsAndWritesNothing) {
  Page source = mixed_page();
  Page target = mixed_page();
  ASSERT_TRUE(write_head_row(target, 1, 0, 0, std::vector<float>{9, 9, 9, 9}).is_ok());
  ASSERT_TRUE(write_head_row(source, 1, 0, 0, std::vector<float>{1, 2, 3, 4}).is_ok());
  PageHostSlices s = *source.store->host_slices();
  s.data = s.data.first(s.data.size() - 1);
  KvResult<void> r = target.store->copy_from_host(s);
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error().display(), "KV page stores have incompatible storage layouts");
  EXPECT_EQ(*read_element(target, 1, 0, 0, 0), 9.0f);
  EXPECT_EQ(*source.store->copy_into(*target.store), 768u);
  EXPECT_EQ(*read_element(target, 1, 0, 0, 3), 4.0f);
}

TEST(PagePayload, HostFactoryRefusesDisk) {
  HostPageStoreFactory f;
  EXPECT_EQ(f.name(), "host-page-store");
  EXPECT_TRUE(f.check_residency(PageResidency::cpu(), {}).is_ok());
  EXPECT_TRUE(f.check_residency(PageResidency::gpu(3), {}).is_ok());
  KvResult<void> disk = f.check_residency(PageResidency::disk(), {});
  ASSERT_TRUE(disk.is_err());
  EXPECT_EQ(disk.error().display(),
            "KV page store allocation failed: host-page-store has no disk page representation");
  EXPECT_EQ(f.page_bytes(PageResidency::disk(), {128, 128, 0, 32}), 768u);
  auto store = f.allocate_store(PageResidency::cpu(), {2, 1, 1, 1});
  ASSERT_TRUE(store.is_ok());
  EXPECT_EQ((*store)->residency(), PageResidency::cpu());
  EXPECT_EQ((*store)->host_slices()->quant_scales[0], 1.0f);
}

TEST(PagePayload, ClonedStoresAreIndependent) {
  Page page = mixed_page();
  ASSERT_TRUE(write_head_row(page, 1, 0, 0, std::vector<float>{1, 2, 3, 4}).is_ok());
  Page copy = page.clone();
  page.store->reset();
  EXPECT_EQ(*read_element(copy, 1, 0, 0, 1), 2.0f);
  EXPECT_EQ(*read_element(page, 1, 0, 0, 1), 0.0f);
}

}  // namespace
}  // namespace talvo::kv
