#include <gtest/gtest.h>

#include "dovra-memory-api/memory_request_error.hpp"
#include "talvo-kv/kv_error.hpp"

namespace talvo::kv {
namespace {

using dovra::memory::MemoryRequestError;
using dovra::memory::MemoryTier;

struct TextCase {
  KvError error;
  std::string display;
  std::string debug;
};

TEST(KvError, DisplayAndDebugTexts) {
  const std::string no_disk = "host-page-store has no disk page representation";
  const std::string no_disk_text = "KV page store allocation failed: " + no_disk;
  std::vector<TextCase> cases = {
      {KvError::OutOfMemory{1, 0}, "Out of memory: need 1 pages, have 0",
       "OutOfMemory { needed: 1, available: 0 }"},
      {KvError::OutOfMemory{7, 3}, "Out of memory: need 7 pages, have 3",
       "OutOfMemory { needed: 7, available: 3 }"},
      {KvError::StateMigrationFailed{7, "f32", "host-page-store", PageResidency::gpu(0),
                                     PageResidency::disk(), no_disk_text},
       "cannot migrate state page 7 (f32) from Gpu(0) to Disk with backend 'host-page-store': " +
           no_disk_text +
           "; keep the current copy or configure a backend that supports this storage type and "
           "target",
       "StateMigrationFailed { page_id: 7, storage_types: \"f32\", backend: \"host-page-store\", "
       "from: Gpu(0), to: Disk, reason: \"" + no_disk_text + "\" }"},
      {KvError::PageStoreWrongResidency{PageResidency::gpu(0), PageResidency::cpu()},
       "KV page store factory returned residency Cpu when Gpu(0) was requested",
       "PageStoreWrongResidency { requested: Gpu(0), actual: Cpu }"},
      {KvError::RewindBelowSinkNotMaterializable{3, 16},
       "cannot materialize sequence at position 3 without rewinding: it is inside the 16 pinned "
       "attention-sink tokens, and rewinding there resets the window bookkeeping this read cannot "
       "reproduce. Fix by rewinding first and then materializing, or by choosing a position at or "
       "above 16",
       "RewindBelowSinkNotMaterializable { position: 3, sink_len: 16 }"},
      {KvError::InvalidKvLayer{-2, 32}, "Invalid KV layer -2 for model with 32 layers",
       "InvalidKvLayer { layer: -2, num_layers: 32 }"},
      {KvError::PageNotFound{9}, "Page 9 not found", "PageNotFound(9)"},
      {KvError::SequenceNotFound{4}, "Sequence 4 not found", "SequenceNotFound(4)"},
      {KvError::InvalidWindowSize{}, "Sliding-window size must be greater than zero",
       "InvalidWindowSize"},
      {KvError::InvalidTensorShape{"wrong number of layers"},
       "Invalid KV tensor shape: wrong number of layers",
       "InvalidTensorShape(\"wrong number of layers\")"},
      {KvError::MigrationLeaseInvariant{"governed growth lost its owning pool lease"},
       "KV migration lease invariant failed: governed growth lost its owning pool lease",
       "MigrationLeaseInvariant(\"governed growth lost its owning pool lease\")"},
      {KvError::PageStoreCopyUnsupported{PageResidency::cpu(), PageResidency::gpu(2)},
       "KV page store cannot copy from Cpu to Gpu(2)",
       "PageStoreCopyUnsupported { from: Cpu, to: Gpu(2) }"},
      {KvError::PagedSlotOverflow{-5}, "paged index value -5 does not fit in an int32 index tensor",
       "PagedSlotOverflow { slot: -5 }"},
      {KvError::PagedBlockIdOverflow{4294967295u},
       "page id 4294967295 does not fit in an int32 block_table entry",
       "PagedBlockIdOverflow { page_id: 4294967295 }"},
      {KvError::UnsupportedQuantizationAxis{"channel"},
       "Unsupported KV quantization axis 'channel': only per-token quantization preserves the "
       "append-without-requantize invariant",
       "UnsupportedQuantizationAxis(\"channel\")"},
      {KvError::PoolSizeMismatch{10, 12},
       "the KV page pool leased 10 bytes but allocated 12; the pool size planner and the page "
       "allocator have diverged, so the pool would occupy memory outside its grant. Fix by "
       "updating PageTable::planned_pool_bytes to match Page::new's layout",
       "PoolSizeMismatch { planned: 10, actual: 12 }"},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(KvError, GovernorErrorsAreEmbeddedWithTheirOwnText) {
  MemoryRequestError inner = MemoryRequestError::invalid_request(
      MemoryTier::Host, 5, "the request overflows the tier's byte counter");
  KvError leased = KvError::PoolNotLeased{inner};
  EXPECT_EQ(leased.display(), "cannot lease the KV page pool: " + inner.display());
  EXPECT_EQ(leased.debug(), "PoolNotLeased(" + inner.debug() + ")");
  KvError pressure = KvError::MigrationPressure{inner};
  EXPECT_EQ(pressure.display(), "cannot reserve transient KV migration memory: " + inner.display());
  EXPECT_EQ(pressure.v.index(), 2u);
}

TEST(KvError, VariantNumbersFollowTheDeclaredOrder) {
  EXPECT_EQ(KvError(KvError::PoolSizeMismatch{}).v.index(), 1u);
  EXPECT_EQ(KvError(KvError::PageNotFound{}).v.index(), 22u);
  EXPECT_EQ(KvError(KvError::LatentGeometryInvalid{}).v.index(), 29u);
  EXPECT_EQ(std::variant_size_v<KvError::Variant>, 30u);
}

}  // namespace
}  // namespace talvo::kv
