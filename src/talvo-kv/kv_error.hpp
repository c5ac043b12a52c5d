// The KV cache's one error enumeration. Every fallible operation of the page
// pool, the page stores, the governed page copy and the paged cache returns
// its result or a KvError; callers outside wrap it with context and show its
// display text, which is fixed per variant.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "dovra-memory-api/memory_request_error.hpp"
#include "dovra-support/result.hpp"
#include "talvo-kv/page_residency.hpp"

namespace talvo::kv {

struct KvError {
  // Alternatives in declared order; index() is the variant number. A
  // `std::string_view` text is a static message chosen by the raiser.
  struct PoolNotLeased { dovra::memory::MemoryRequestError error; };
  struct PoolSizeMismatch { uint64_t planned = 0; uint64_t actual = 0; };
  struct MigrationPressure { dovra::memory::MemoryRequestError error; };
  struct MigrationLeaseInvariant { std::string_view text; };
  struct SequenceNotFound { uint64_t seq = 0; };
  struct OutOfMemory { uint64_t needed = 0; uint64_t available = 0; };
  struct InvalidPosition { uint64_t position = 0; uint64_t length = 0; };
  struct PositionEvicted { uint64_t position = 0; uint64_t retained_start = 0; };
  struct RewindBelowSinkNotMaterializable { uint64_t position = 0; uint64_t sink_len = 0; };
  struct InvalidWindowSize {};
  struct TensorStorageNotConfigured {};
  struct PageNotHostAddressable { uint32_t page_id = 0; };
  struct PageStoreLayoutMismatch {};
  struct PageStoreCopyUnsupported { PageResidency from; PageResidency to; };
  struct PageStoreWrongResidency { PageResidency requested; PageResidency actual; };
  struct PageStoreAllocationFailed { std::string text; };
  struct StateMigrationFailed {
    uint32_t page_id = 0;
    std::string storage_types;
    std::string_view backend;
    PageResidency from;
    PageResidency to;
    std::string reason;
  };
  struct InvalidTensorShape { std::string_view text; };
  struct UnsupportedKvDType { std::string text; };
  struct UnsupportedQuantizationAxis { std::string text; };
  struct InvalidKvLayer { int32_t layer = 0; uint64_t num_layers = 0; };
  struct InvalidQuantizationConfig { std::string text; };
  struct PageNotFound { uint32_t page_id = 0; };
  struct PagedInvalidBlockSize { uint64_t block_size = 0; };
  struct PagedNonContiguousSequence { uint64_t seq = 0; uint64_t start = 0; uint64_t sink_len = 0; };
  struct PagedQueryExceedsContext { uint64_t seq = 0; uint64_t query_len = 0; uint64_t context_len = 0; };
  struct PagedMissingPages { uint64_t seq = 0; uint64_t need_pages = 0; uint64_t have_pages = 0; };
  struct PagedBlockIdOverflow { uint32_t page_id = 0; };
  struct PagedSlotOverflow { int64_t slot = 0; };
  struct LatentGeometryInvalid { std::string text; };

  using Variant = std::variant<
      PoolNotLeased, PoolSizeMismatch, MigrationPressure, MigrationLeaseInvariant,
      SequenceNotFound, OutOfMemory, InvalidPosition, PositionEvicted,
      RewindBelowSinkNotMaterializable, InvalidWindowSize, TensorStorageNotConfigured,
      PageNotHostAddressable, PageStoreLayoutMismatch, PageStoreCopyUnsupported,
      PageStoreWrongResidency, PageStoreAllocationFailed, StateMigrationFailed, InvalidTensorShape,
      UnsupportedKvDType, UnsupportedQuantizationAxis, InvalidKvLayer, InvalidQuantizationConfig,
      PageNotFound, PagedInvalidBlockSize, PagedNonContiguousSequence, PagedQueryExceedsContext,
      PagedMissingPages, PagedBlockIdOverflow, PagedSlotOverflow, LatentGeometryInvalid>;

  Variant v;

  // Any alternative converts, so `support::err(KvError::PageNotFound{7})`
  // fills a Result<T, KvError>.
  template <class T>
    requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::decay_t<T>, KvError>)
  KvError(T&& alt) : v(std::forward<T>(alt)) {}

  template <class T>
  const T* as() const { return std::get_if<T>(&v); }

  std::string display() const;
  std::string debug() const;
};

void debug_write(std::string& out, const KvError& e);

template <class T>
using KvResult = dovra::support::Result<T, KvError>;

}  // namespace talvo::kv
