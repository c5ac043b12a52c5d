#include "talvo-kv/kv_error.hpp"

#include <fmt/format.h>

#include "dovra-support/overloaded.hpp"
#include "dovra-support/text.hpp"

namespace talvo::kv {

using dovra::support::overloaded;
using E = KvError;

std::string KvError::display() const {
  return std::visit(
      overloaded{
          [](const E::PoolNotLeased& e) {
            return fmt::format("cannot lease the KV page pool: {}", e.error.display());
          },
          [](const E::PoolSizeMismatch& e) {
            return fmt::format(
                "the KV page pool leased {} bytes but allocated {}; the pool size planner and the "
                "page allocator have diverged, so the pool would occupy memory outside its grant. "
                "Fix by updating PageTable::planned_pool_bytes to match Page::new's layout",
                e.planned, e.actual);
          },
          [](const E::MigrationPressure& e) {
            return fmt::format("cannot reserve transient KV migration memory: {}", e.error.display());
          },
          [](const E::MigrationLeaseInvariant& e) {
            return fmt::format("KV migration lease invariant failed: {}", e.text);
          },
          [](const E::SequenceNotFound& e) { return fmt::format("Sequence {} not found", e.seq); },
          [](const E::OutOfMemory& e) {
            return fmt::format("Out of memory: need {} pages, have {}", e.needed, e.available);
          },
          [](const E::InvalidPosition& e) {
            return fmt::format("Invalid position {} for sequence length {}", e.position, e.length);
          },
          [](const E::PositionEvicted& e) {
            return fmt::format("Position {} was evicted; first retained position is {}", e.position,
                               e.retained_start);
          },
          [](const E::RewindBelowSinkNotMaterializable& e) {
            return fmt::format(
                "cannot materialize sequence at position {} without rewinding: it is inside the {} "
                "pinned attention-sink tokens, and rewinding there resets the window bookkeeping "
                "this read cannot reproduce. Fix by rewinding first and then materializing, or by "
                "choosing a position at or above {}",
                e.position, e.sink_len, e.sink_len);
          },
          [](const E::InvalidWindowSize&) {
            return std::string("Sliding-window size must be greater than zero");
          },
          [](const E::TensorStorageNotConfigured&) {
            return std::string("Tensor storage is not configured for this cache");
          },
          [](const E::PageNotHostAddressable& e) {
            return fmt::format(
                "Page {} is not host-addressable; explicitly materialize it before requesting host "
                "slices",
                e.page_id);
          },
          [](const E::PageStoreLayoutMismatch&) {
            return std::string("KV page stores have incompatible storage layouts");
          },
          [](const E::PageStoreCopyUnsupported& e) {
            return fmt::format("KV page store cannot copy from {} to {}", e.from.display(),
                               e.to.display());
          },
          [](const E::PageStoreWrongResidency& e) {
            return fmt::format("KV page store factory returned residency {} when {} was requested",
                               e.actual.display(), e.requested.display());
          },
          [](const E::PageStoreAllocationFailed& e) {
            return fmt::format("KV page store allocation failed: {}", e.text);
          },
          [](const E::StateMigrationFailed& e) {
            return fmt::format(
                "cannot migrate state page {} ({}) from {} to {} with backend '{}': {}; keep the "
                "current copy or configure a backend that supports this storage type and target",
                e.page_id, e.storage_types, e.from.display(), e.to.display(), e.backend, e.reason);
          },
          [](const E::InvalidTensorShape& e) {
            return fmt::format("Invalid KV tensor shape: {}", e.text);
          },
          [](const E::UnsupportedKvDType& e) {
            return fmt::format("Unsupported KV dtype: {}", e.text);
          },
          [](const E::UnsupportedQuantizationAxis& e) {
            return fmt::format(
                "Unsupported KV quantization axis '{}': only per-token quantization preserves the "
                "append-without-requantize invariant",
                e.text);
          },
          [](const E::InvalidKvLayer& e) {
            return fmt::format("Invalid KV layer {} for model with {} layers", e.layer,
                               e.num_layers);
          },
          [](const E::InvalidQuantizationConfig& e) {
            return fmt::format("Invalid KV quantization config: {}", e.text);
          },
          [](const E::PageNotFound& e) { return fmt::format("Page {} not found", e.page_id); },
          [](const E::PagedInvalidBlockSize& e) {
            return fmt::format(
                "page_size {} cannot be a PagedAttention block_size (need power of two >= 16)",
                e.block_size);
          },
          [](const E::PagedNonContiguousSequence& e) {
            return fmt::format(
                "sequence {} is not contiguous (start {}, sink_len {}); paged index emission for "
                "windowed/attention-sink sequences is not implemented in this slice",
                e.seq, e.start, e.sink_len);
          },
          [](const E::PagedQueryExceedsContext& e) {
            return fmt::format(
                "sequence {} query_len {} exceeds its context length {}; append the tokens before "
                "emitting their slots",
                e.seq, e.query_len, e.context_len);
          },
          [](const E::PagedMissingPages& e) {
            return fmt::format(
                "sequence {} needs {} pages for its context but only {} are allocated; emission "
                "never allocates, so append the tokens first",
                e.seq, e.need_pages, e.have_pages);
          },
          [](const E::PagedBlockIdOverflow& e) {
            return fmt::format("page id {} does not fit in an int32 block_table entry", e.page_id);
          },
          [](const E::PagedSlotOverflow& e) {
            return fmt::format("paged index value {} does not fit in an int32 index tensor", e.slot);
          },
          [](const E::LatentGeometryInvalid& e) {
            return fmt::format("invalid LATENT cache geometry: {}", e.text);
          },
      },
      v);
}

namespace {

template <class T>
void tuple1(std::string& out, std::string_view name, const T& value) {
  dovra::support::DebugTuple(out, name).field(value).finish();
}

}  // namespace

void debug_write(std::string& out, const KvError& err) {
  using dovra::support::DebugStruct;
  std::visit(
      overloaded{
          [&](const E::PoolNotLeased& e) { tuple1(out, "PoolNotLeased", e.error); },
          [&](const E::PoolSizeMismatch& e) {
            DebugStruct(out, "PoolSizeMismatch").field("planned", e.planned).field("actual", e.actual).finish();
          },
          [&](const E::MigrationPressure& e) { tuple1(out, "MigrationPressure", e.error); },
          [&](const E::MigrationLeaseInvariant& e) { tuple1(out, "MigrationLeaseInvariant", e.text); },
          [&](const E::SequenceNotFound& e) { tuple1(out, "SequenceNotFound", e.seq); },
          [&](const E::OutOfMemory& e) {
            DebugStruct(out, "OutOfMemory").field("needed", e.needed).field("available", e.available).finish();
          },
          [&](const E::InvalidPosition& e) {
            DebugStruct(out, "InvalidPosition").field("position", e.position).field("length", e.length).finish();
          },
          [&](const E::PositionEvicted& e) {
            DebugStruct(out, "PositionEvicted")
                .field("position", e.position)
                .field("retained_start", e.retained_start)
                .finish();
          },
          [&](const E::RewindBelowSinkNotMaterializable& e) {
            DebugStruct(out, "RewindBelowSinkNotMaterializable")
                .field("position", e.position)
                .field("sink_len", e.sink_len)
                .finish();
          },
          [&](const E::InvalidWindowSize&) { out += "InvalidWindowSize"; },
          [&](const E::TensorStorageNotConfigured&) { out += "TensorStorageNotConfigured"; },
          [&](const E::PageNotHostAddressable& e) { tuple1(out, "PageNotHostAddressable", e.page_id); },
          [&](const E::PageStoreLayoutMismatch&) { out += "PageStoreLayoutMismatch"; },
          [&](const E::PageStoreCopyUnsupported& e) {
            DebugStruct(out, "PageStoreCopyUnsupported").field("from", e.from).field("to", e.to).finish();
          },
          [&](const E::PageStoreWrongResidency& e) {
            DebugStruct(out, "PageStoreWrongResidency")
                .field("requested", e.requested)
                .field("actual", e.actual)
                .finish();
          },
          [&](const E::PageStoreAllocationFailed& e) { tuple1(out, "PageStoreAllocationFailed", e.text); },
          [&](const E::StateMigrationFailed& e) {
            DebugStruct(out, "StateMigrationFailed")
                .field("page_id", e.page_id)
                .field("storage_types", e.storage_types)
                .field("backend", e.backend)
                .field("from", e.from)
                .field("to", e.to)
                .field("reason", e.reason)
                .finish();
          },
          [&](const E::InvalidTensorShape& e) { tuple1(out, "InvalidTensorShape", e.text); },
          [&](const E::UnsupportedKvDType& e) { tuple1(out, "UnsupportedKvDType", e.text); },
          [&](const E::UnsupportedQuantizationAxis& e) { tuple1(out, "UnsupportedQuantizationAxis", e.text); },
          [&](const E::InvalidKvLayer& e) {
            DebugStruct(out, "InvalidKvLayer").field("layer", e.layer).field("num_layers", e.num_layers).finish();
          },
          [&](const E::InvalidQuantizationConfig& e) { tuple1(out, "InvalidQuantizationConfig", e.text); },
          [&](const E::PageNotFound& e) { tuple1(out, "PageNotFound", e.page_id); },
          [&](const E::PagedInvalidBlockSize& e) {
            DebugStruct(out, "PagedInvalidBlockSize").field("block_size", e.block_size).finish();
          },
          [&](const E::PagedNonContiguousSequence& e) {
            DebugStruct(out, "PagedNonContiguousSequence")
                .field("seq", e.seq)
                .field("start", e.start)
                .field("sink_len", e.sink_len)
                .finish();
          },
          [&](const E::PagedQueryExceedsContext& e) {
            DebugStruct(out, "PagedQueryExceedsContext")
                .field("seq", e.seq)
                .field("query_len", e.query_len)
                .field("context_len", e.context_len)
                .finish();
          },
          [&](const E::PagedMissingPages& e) {
            DebugStruct(out, "PagedMissingPages")
                .field("seq", e.seq)
                .field("need_pages", e.need_pages)
                .field("have_pages", e.have_pages)
                .finish();
          },
          [&](const E::PagedBlockIdOverflow& e) {
            DebugStruct(out, "PagedBlockIdOverflow").field("page_id", e.page_id).finish();
          },
          [&](const E::PagedSlotOverflow& e) {
            DebugStruct(out, "PagedSlotOverflow").field("slot", e.slot).finish();
          },
          [&](const E::LatentGeometryInvalid& e) { tuple1(out, "LatentGeometryInvalid", e.text); },
      },
      err.v);
}

std::string KvError::debug() const { return dovra::support::debug_string(*this); }

}  // namespace talvo::kv
