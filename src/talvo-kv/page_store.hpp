// What holds one KV page's payload, and what makes such holders.
//
// A store owns four buffers: f32 elements, int8 codes, fp8 codes and f32
// scales. The pool reaches a payload only through these two interfaces; this
// system makes host stores only, but a device store would slot in behind
// them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "talvo-kv/kv_error.hpp"
#include "talvo-kv/page_residency.hpp"

namespace talvo::kv {

// The lengths of a page's four payload buffers.
struct PageStorageSize {
  uint64_t f32_elements = 0;
  uint64_t int8_bytes = 0;
  uint64_t fp8_bytes = 0;
  uint64_t scale_count = 0;
  friend bool operator==(const PageStorageSize&, const PageStorageSize&) = default;
};

// 4·(f32 elements + scales) + int8 bytes + fp8 bytes, saturating.
uint64_t storage_size_bytes(const PageStorageSize& size);

struct PageHostSlices {
  std::span<const float> data;
  std::span<const int8_t> quantized_data;
  std::span<const uint8_t> fp8_data;
  std::span<const float> quant_scales;
};

struct PageHostSlicesMut {
  std::span<float> data;
  std::span<int8_t> quantized_data;
  std::span<uint8_t> fp8_data;
  std::span<float> quant_scales;
};

class PageStore {
 public:
  virtual ~PageStore() = default;
  virtual std::string debug() const = 0;
  virtual PageResidency residency() const = 0;
  virtual uint64_t byte_len() const = 0;
  // Payload zeroed, every scale 1.0; lengths unchanged.
  virtual void reset() = 0;
  // Empty when the payload cannot be addressed from the host.
  virtual std::optional<PageHostSlices> host_slices() const = 0;
  virtual std::optional<PageHostSlicesMut> host_slices_mut() = 0;
  virtual KvResult<void> settle() = 0;
  // Hands this store's host slices to the target's `copy_from_host`; the
  // bytes copied are this store's byte length.
  virtual KvResult<uint64_t> copy_into(PageStore& target) const;
  // Copies when every slice length matches the buffer's, else nothing.
  virtual KvResult<void> copy_from_host(const PageHostSlices& slices) = 0;
  virtual std::unique_ptr<PageStore> clone_store() const = 0;
};

class PageStoreFactory {
 public:
  virtual ~PageStoreFactory() = default;
  virtual std::string debug() const = 0;
  virtual std::string_view name() const = 0;
  // Whether a store of that size can exist at `residency`.
  virtual KvResult<void> check_residency(PageResidency residency,
                                         const PageStorageSize& size) const = 0;
  virtual uint64_t page_bytes(PageResidency residency, const PageStorageSize& size) const = 0;
  virtual KvResult<std::unique_ptr<PageStore>> allocate_store(PageResidency residency,
                                                              const PageStorageSize& size) const = 0;
};

class HostPageStore final : public PageStore {
 public:
  HostPageStore(PageResidency residency, const PageStorageSize& size);

  std::string debug() const override;
  PageResidency residency() const override { return residency_; }
  uint64_t byte_len() const override;
  void reset() override;
  std::optional<PageHostSlices> host_slices() const override;
  std::optional<PageHostSlicesMut> host_slices_mut() override;
  KvResult<void> settle() override { return dovra::support::ok; }
  KvResult<void> copy_from_host(const PageHostSlices& slices) override;
  std::unique_ptr<PageStore> clone_store() const override;

 private:
  PageResidency residency_;
  std::vector<float> data_;
  std::vector<int8_t> quantized_data_;
  std::vector<uint8_t> fp8_data_;
  std::vector<float> quant_scales_;
};

// Stores in host memory for device and host residencies; refuses disk.
class HostPageStoreFactory final : public PageStoreFactory {
 public:
  std::string debug() const override { return "HostPageStoreFactory"; }
  std::string_view name() const override { return "host-page-store"; }
  KvResult<void> check_residency(PageResidency residency,
                                 const PageStorageSize& size) const override;
  uint64_t page_bytes(PageResidency residency, const PageStorageSize& size) const override;
  KvResult<std::unique_ptr<PageStore>> allocate_store(PageResidency residency,
                                                      const PageStorageSize& size) const override;
};

// The process's one host factory (stateless, shared).
std::shared_ptr<const PageStoreFactory> host_page_store_factory();

}  // namespace talvo::kv
