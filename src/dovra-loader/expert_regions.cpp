#include "dovra-loader/expert_regions.hpp"

#include <new>

#include <fmt/format.h>

namespace dovra::loader {
namespace {

using support::Result;
using Status = ExpertCatalogStatus;

constexpr uint64_t kIsizeMax = uint64_t{INT64_MAX};

support::Err<std::string> named_error(std::string_view name, std::string_view what) {
  return support::err(fmt::format("{} {}", name, what));
}

bool valid_block(const ExpertBlockLayout& b) {
  bool power_of_two_below_16 = b.bits == 1 || b.bits == 2 || b.bits == 4 || b.bits == 8;
  return power_of_two_below_16 && b.block_size != 0 && b.blocks_per_row != 0;
}

// Steps after the shape checks: per-expert size, total against the tensor,
// then one region per expert with every endpoint checked.
Result<std::vector<ExpertRegion>, Status> cut_regions(const ExpertCatalog& c) {
  auto arithmetic = [](std::string m) { return support::err(Status{Status::Arithmetic{std::move(m)}}); };
  const ExpertLayout& l = c.layout;
  auto count = named_product("per-expert element count", {l.rows, l.cols});
  if (!count) return arithmetic(count.error());
  auto per_expert = named_storage_bytes("per-expert byte count", c.dtype, *count);
  if (!per_expert) return arithmetic(per_expert.error());
  auto total = named_mul("expert tensor byte count", l.experts, *per_expert);
  if (!total) return arithmetic(total.error());
  if (*total != c.length) return support::err(Status{Status::LengthMismatch{*total, c.length}});
  uint64_t tensor_end;
  if (__builtin_add_overflow(c.offset, c.length, &tensor_end))
    return arithmetic("expert tensor absolute endpoint overflow");
  if (tensor_end > kIsizeMax) return arithmetic("expert tensor absolute endpoint exceeds isize::MAX");
  std::vector<ExpertRegion> regions;
  // A zero-byte expert lets `experts` be anything, so the reservation can
  // fail; that is reported, not fatal.
  if (l.experts > regions.max_size())
    return arithmetic(
        "expert region allocation failed: memory allocation failed because the computed capacity "
        "exceeded the collection's maximum");
  try {
    regions.reserve(static_cast<size_t>(l.experts));
  } catch (const std::bad_alloc&) {
    return arithmetic(
        "expert region allocation failed: memory allocation failed because the memory allocator "
        "returned an error");
  }
  for (uint64_t i = 0; i < l.experts; ++i) {
    auto range = named_byte_range("expert byte range", i, *per_expert);
    if (!range) return arithmetic(range.error());
    uint64_t start, end;
    if (__builtin_add_overflow(c.offset, range->first, &start))
      return arithmetic("expert absolute offset overflow");
    if (__builtin_add_overflow(start, *per_expert, &end))
      return arithmetic("expert absolute endpoint overflow");
    if (end > kIsizeMax || end > tensor_end)
      return arithmetic("expert absolute endpoint exceeds validated tensor range");
    regions.push_back(ExpertRegion{i, start, *per_expert});
  }
  return regions;
}

}  // namespace

Result<uint64_t, std::string> named_product(std::string_view name, const std::vector<uint64_t>& factors) {
  uint64_t product = 1;
  bool zero = false;
  for (uint64_t f : factors) {
    if (f == 0) {
      zero = true;
      continue;
    }
    if (__builtin_mul_overflow(product, f, &product)) return named_error(name, "overflow");
  }
  return zero ? 0 : product;
}

Result<uint64_t, std::string> named_storage_bytes(std::string_view name, ir::DataType dtype,
                                                  uint64_t count) {
  uint64_t dims[] = {count};
  auto bytes = ir::checked_storage_bytes(dtype, dims);
  if (!bytes) return named_error(name, "overflow");
  if (*bytes > kIsizeMax) return named_error(name, "exceeds isize::MAX");
  return *bytes;
}

Result<uint64_t, std::string> named_mul(std::string_view name, uint64_t a, uint64_t b) {
  uint64_t product;
  if (__builtin_mul_overflow(a, b, &product)) return named_error(name, "overflow");
  if (product > kIsizeMax) return named_error(name, "exceeds isize::MAX");
  return product;
}

Result<std::pair<uint64_t, uint64_t>, std::string> named_byte_range(std::string_view name,
                                                                    uint64_t index, uint64_t size) {
  uint64_t start, end;
  if (__builtin_mul_overflow(index, size, &start)) return named_error(name, "start offset overflow");
  if (__builtin_add_overflow(start, size, &end)) return named_error(name, "end offset overflow");
  if (end > kIsizeMax) return named_error(name, "exceeds isize::MAX");
  return std::pair{start, end};
}

ExpertCatalog expert_catalog(const ir::InitializerData& entry, const ExpertLayout& layout) {
  ExpertCatalog c;
  c.layout = layout;
  if (const auto* inline_data = entry.inline_data()) {
    c.dtype = inline_data->dtype;
    c.length = inline_data->data.size();
    c.status.v = Status::InlineTensor{};
    return c;
  }
  const auto& ext = *entry.external();
  c.path = ext.path;
  c.offset = ext.offset;
  c.length = ext.length;
  c.dtype = ext.dtype;
  if (layout.layout_code != 1) {
    c.status.v = Status::UnsupportedLayout{layout.layout_code};
  } else if (layout.non_contiguous) {
    c.status.v = Status::NonContiguous{};
  } else if (ext.dims != std::vector<uint64_t>{layout.experts, layout.rows, layout.cols}) {
    c.status.v = Status::ShapeMismatch{{layout.experts, layout.rows, layout.cols}, ext.dims};
  } else if (layout.block && !valid_block(*layout.block)) {
    c.status.v = Status::InvalidBlockLayout{fmt::format("bits={}, block_size={}, blocks_per_row={}",
                                                        layout.block->bits, layout.block->block_size,
                                                        layout.block->blocks_per_row)};
  } else if (auto regions = cut_regions(c)) {
    c.regions = std::move(*regions);
    c.status.v = Status::Validated{};
  } else {
    c.status = std::move(regions).error();
  }
  return c;
}

ExpertCatalog expert_catalog_in_memory(ir::DataType dtype, std::vector<uint64_t> dims,
                                       uint64_t byte_length, const ExpertLayout& layout) {
  ir::InitializerData entry{ir::ExternalInitializer{"", 0, byte_length, dtype, std::move(dims)}};
  ExpertCatalog c = expert_catalog(entry, layout);
  c.path.reset();
  return c;
}

}  // namespace dovra::loader
