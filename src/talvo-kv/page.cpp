#include "talvo-kv/page.hpp"

#include <algorithm>
#include <cmath>

#include "dovra-support/panic.hpp"
#include "dovra-support/saturating.hpp"
#include "talvo-kv/fp8.hpp"

namespace talvo::kv {

using dovra::support::checked_add;
using dovra::support::checked_mul;

namespace {

uint64_t checked_product(uint64_t a, uint64_t b) {
  std::optional<uint64_t> r = checked_mul(a, b);
  DOVRA_ASSERT(r.has_value(), "KV page geometry overflows 64 bits");
  return *r;
}

uint64_t checked_sum(uint64_t a, uint64_t b) {
  std::optional<uint64_t> r = checked_add(a, b);
  DOVRA_ASSERT(r.has_value(), "KV page geometry overflows 64 bits");
  return *r;
}

Fp8Format fp8_format(KvStorageKind kind) {
  return kind == KvStorageKind::Fp8E4m3fn ? Fp8Format::E4M3 : Fp8Format::E5M2;
}

// round(q) with halves away from zero, clamped to [-127, 127]; NaN gives 0.
// Written without std::round, which is a library call on baseline x86-64.
int8_t int8_code(float q) {
  if (q != q) return 0;
  double a = std::fabs(static_cast<double>(q));
  a = a < 127.0 ? a : 127.0;                     // infinities too
  int r = static_cast<int>(a + 0.5);             // exact in double; truncation is floor here
  return static_cast<int8_t>(q < 0 ? -r : r);
}

}  // namespace

Page Page::create(uint32_t id, uint64_t device_ordinal, uint64_t page_size,
                  const std::vector<LayerTensorConfig>& layer_configs,
                  const std::vector<KvStorageKind>* storage_kinds) {
  Page page;
  page.id = id;
  page.page_size = page_size;
  if (storage_kinds != nullptr && !layer_configs.empty()) {
    DOVRA_ASSERT(storage_kinds->size() >= 2 * layer_configs.size(),
                 "storage kinds must name the key and value tensor of every layer");
    PageStorageSize totals;
    for (size_t t = 0; t < 2 * layer_configs.size(); ++t) {
      const LayerTensorConfig& layer = layer_configs[t / 2];
      KvStorageKind kind = (*storage_kinds)[t];
      page.layouts.push_back({totals.f32_elements, totals.int8_bytes, totals.fp8_bytes,
                              totals.scale_count, kind, layer.num_kv_heads, layer.head_dim});
      uint64_t rows = checked_product(page_size, layer.num_kv_heads);
      uint64_t elements = checked_product(rows, layer.head_dim);
      switch (kind) {
        case KvStorageKind::F32:
          totals.f32_elements = checked_sum(totals.f32_elements, elements);
          break;
        case KvStorageKind::Int8:
          totals.int8_bytes = checked_sum(totals.int8_bytes, elements);
          totals.scale_count = checked_sum(totals.scale_count, rows);
          break;
        case KvStorageKind::Fp8E4m3fn:
        case KvStorageKind::Fp8E5m2:
          totals.fp8_bytes = checked_sum(totals.fp8_bytes, elements);
          totals.scale_count = checked_sum(totals.scale_count, rows);
          break;
      }
    }
    page.storage_size = totals;
  }
  page.store = std::make_unique<HostPageStore>(PageResidency::gpu(device_ordinal), page.storage_size);
  return page;
}

Page Page::clone() const {
  Page copy;
  copy.id = id;
  copy.ref_count = ref_count;
  copy.filled_slots = filled_slots;
  copy.last_access = last_access;
  copy.page_size = page_size;
  copy.layouts = layouts;
  copy.storage_size = storage_size;
  copy.store = store->clone_store();
  return copy;
}

KvResult<void> write_head_row(Page& page, size_t tensor, uint64_t head, uint64_t slot,
                              std::span<const float> values) {
  std::optional<PageHostSlicesMut> slices = page.store->host_slices_mut();
  if (!slices) return dovra::support::err(KvError::PageNotHostAddressable{page.id});
  const TensorSlotLayout& l = page.layouts[tensor];
  const uint64_t D = l.head_dim;
  const uint64_t row = (head * page.page_size + slot) * D;
  if (l.storage_kind == KvStorageKind::F32) {
    DOVRA_ASSERT(values.size() == D, "an f32 KV row must hold head_dim values");
    std::copy(values.begin(), values.end(), slices->data.begin() + l.f32_offset + row);
    return dovra::support::ok;
  }
  float largest = 0.0f;
  for (float v : values)
    if (std::isfinite(v)) largest = std::max(largest, std::fabs(v));
  const float scale = largest == 0.0f ? 1.0f : largest / storage_kind_divisor(l.storage_kind);
  slices->quant_scales[l.scale_offset + head * page.page_size + slot] = scale;
  const size_t n = std::min<size_t>(values.size(), D);
  if (l.storage_kind == KvStorageKind::Int8) {
    int8_t* codes = slices->quantized_data.data() + l.int8_offset + row;
    for (size_t i = 0; i < n; ++i) codes[i] = int8_code(values[i] / scale);
  } else {
    uint8_t* codes = slices->fp8_data.data() + l.fp8_offset + row;
    const Fp8Format format = fp8_format(l.storage_kind);
    for (size_t i = 0; i < n; ++i) codes[i] = fp8_encode(format, values[i] / scale);
  }
  return dovra::support::ok;
}

KvResult<void> read_head_run(const Page& page, size_t tensor, uint64_t head, uint64_t first_slot,
                             uint64_t count, float* out) {
  std::optional<PageHostSlices> slices = page.store->host_slices();
  if (!slices) return dovra::support::err(KvError::PageNotHostAddressable{page.id});
  const TensorSlotLayout& l = page.layouts[tensor];
  const uint64_t D = l.head_dim;
  const uint64_t first_row = head * page.page_size + first_slot;
  const uint64_t n = count * D;
  if (l.storage_kind == KvStorageKind::F32) {
    const float* src = slices->data.data() + l.f32_offset + first_row * D;
    std::copy(src, src + n, out);
    return dovra::support::ok;
  }
  const float* scales = slices->quant_scales.data() + l.scale_offset + first_row;
  if (l.storage_kind == KvStorageKind::Int8) {
    const int8_t* codes = slices->quantized_data.data() + l.int8_offset + first_row * D;
    for (uint64_t s = 0; s < count; ++s)
      for (uint64_t d = 0; d < D; ++d)
        out[s * D + d] = static_cast<float>(codes[s * D + d]) * scales[s];
    return dovra::support::ok;
  }
  const uint8_t* codes = slices->fp8_data.data() + l.fp8_offset + first_row * D;
  const float* table = fp8_decode_table(fp8_format(l.storage_kind));
  for (uint64_t s = 0; s < count; ++s)
    for (uint64_t d = 0; d < D; ++d) out[s * D + d] = table[codes[s * D + d]] * scales[s];
  return dovra::support::ok;
}

KvResult<float> read_element(const Page& page, size_t tensor, uint64_t head, uint64_t slot,
                             uint64_t dim) {
  std::optional<PageHostSlices> slices = page.store->host_slices();
  if (!slices) return dovra::support::err(KvError::PageNotHostAddressable{page.id});
  const TensorSlotLayout& l = page.layouts[tensor];
  const uint64_t row = head * page.page_size + slot;
  const uint64_t at = row * l.head_dim + dim;
  switch (l.storage_kind) {
    case KvStorageKind::F32:
      return slices->data[l.f32_offset + at];
    case KvStorageKind::Int8:
      return static_cast<float>(slices->quantized_data[l.int8_offset + at]) *
             slices->quant_scales[l.scale_offset + row];
    case KvStorageKind::Fp8E4m3fn:
    case KvStorageKind::Fp8E5m2:
      break;
  }
  return fp8_decode(fp8_format(l.storage_kind), slices->fp8_data[l.fp8_offset + at]) *
         slices->quant_scales[l.scale_offset + row];
}

}  // namespace talvo::kv
