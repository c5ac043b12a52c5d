#include "talvo-kv/page_store.hpp"

#include <algorithm>

#include "dovra-support/text.hpp"
#include "dovra-support/saturating.hpp"

namespace talvo::kv {

using dovra::support::sat_add;
using dovra::support::sat_mul;

uint64_t storage_size_bytes(const PageStorageSize& size) {
  return sat_add(sat_add(sat_mul(4, sat_add(size.f32_elements, size.scale_count)), size.int8_bytes),
                 size.fp8_bytes);
}

KvResult<uint64_t> PageStore::copy_into(PageStore& target) const {
  std::optional<PageHostSlices> slices = host_slices();
  if (!slices)
    return dovra::support::err(KvError::PageStoreCopyUnsupported{residency(), target.residency()});
  DOVRA_TRY(target.copy_from_host(*slices));
  return byte_len();
}

HostPageStore::HostPageStore(PageResidency residency, const PageStorageSize& size)
    : residency_(residency),
      data_(size.f32_elements, 0.0f),
      quantized_data_(size.int8_bytes, 0),
      fp8_data_(size.fp8_bytes, 0),
      quant_scales_(size.scale_count, 1.0f) {}

std::string HostPageStore::debug() const {
  std::string out;
  dovra::support::DebugStruct(out, "HostPageStore")
      .field("residency", residency_)
      .field("data", data_)
      .field("quantized_data", quantized_data_)
      .field("fp8_data", fp8_data_)
      .field("quant_scales", quant_scales_)
      .finish();
  return out;
}

uint64_t HostPageStore::byte_len() const {
  return storage_size_bytes({data_.size(), quantized_data_.size(), fp8_data_.size(),
                             quant_scales_.size()});
}

void HostPageStore::reset() {
  std::fill(data_.begin(), data_.end(), 0.0f);
  std::fill(quantized_data_.begin(), quantized_data_.end(), 0);
  std::fill(fp8_data_.begin(), fp8_data_.end(), 0);
  std::fill(quant_scales_.begin(), quant_scales_.end(), 1.0f);
}

std::optional<PageHostSlices> HostPageStore::host_slices() const {
  return PageHostSlices{data_, quantized_data_, fp8_data_, quant_scales_};
}

std::optional<PageHostSlicesMut> HostPageStore::host_slices_mut() {
  return PageHostSlicesMut{data_, quantized_data_, fp8_data_, quant_scales_};
}

KvResult<void> HostPageStore::copy_from_host(const PageHostSlices& s) {
  if (s.data.size() != data_.size() || s.quantized_data.size() != quantized_data_.size() ||
      s.fp8_data.size() != fp8_data_.size() || s.quant_scales.size() != quant_scales_.size())
    return dovra::support::err(KvError::PageStoreLayoutMismatch{});
  std::copy(s.data.begin(), s.data.end(), data_.begin());
  std::copy(s.quantized_data.begin(), s.quantized_data.end(), quantized_data_.begin());
  std::copy(s.fp8_data.begin(), s.fp8_data.end(), fp8_data_.begin());
  std::copy(s.quant_scales.begin(), s.quant_scales.end(), quant_scales_.begin());
  return dovra::support::ok;
}

std::unique_ptr<PageStore> HostPageStore::clone_store() const {
  return std::make_unique<HostPageStore>(*this);
}

KvResult<void> HostPageStoreFactory::check_residency(PageResidency residency,
                                                     const PageStorageSize&) const {
  if (residency.kind == PageResidency::Kind::Disk)
    return dovra::support::err(
        KvError::PageStoreAllocationFailed{"host-page-store has no disk page representation"});
  return dovra::support::ok;
}

uint64_t HostPageStoreFactory::page_bytes(PageResidency, const PageStorageSize& size) const {
  return storage_size_bytes(size);
}

KvResult<std::unique_ptr<PageStore>> HostPageStoreFactory::allocate_store(
    PageResidency residency, const PageStorageSize& size) const {
  return std::unique_ptr<PageStore>(std::make_unique<HostPageStore>(residency, size));
}

std::shared_ptr<const PageStoreFactory> host_page_store_factory() {
  static const std::shared_ptr<const PageStoreFactory> factory =
      std::make_shared<HostPageStoreFactory>();
  return factory;
}

}  // namespace talvo::kv
