// A host-memory provider that claims any device kind, for the weight tests.
#pragma once

#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dovra-session/counting_provider.hpp"

namespace dovra::session::testing {

// A provider on any device kind whose memory is really host memory, so the
// copies can be checked; uploads and allocations can be refused, and it
// accepts the lazy-weight protocols it is given.
class KindProvider final : public ep::ExecutionProvider {
 public:
  explicit KindProvider(ir::DeviceType::Kind kind) : kind_(kind) {}
  std::string_view name() const override { return "kind_ep"; }
  ep::DeviceId device() const override { return {{kind_, 0}, 0}; }
  std::set<std::string> feature_keys() const override { return keys; }
  ep::EpResult<void> initialize(const ep::ProviderOptions&) override { return support::ok; }
  ep::EpResult<void> shutdown() override { return support::ok; }
  ep::CompileOutcome compile_kernel(const ir::Node&, uint64_t, std::span<const std::vector<ir::Dim>>,
                                    std::span<const ir::DataType>, std::span<const ir::TensorLayout>) const override {
    return ep::KernelClaim{};
  }
  ep::EpResult<std::unique_ptr<ep::Kernel>> create_kernel(const ir::Node&, std::span<const std::vector<uint64_t>>,
                                                          uint64_t) const override {
    return support::err(ep::EpError::kernel_failed("kind_ep: no kernels"));
  }
  ep::EpResult<ep::DeviceBuffer> allocate(uint64_t size, uint64_t align) const override {
    ++allocations;
    sizes.push_back(size);
    if (fail_allocate) return support::err(ep::EpError::kernel_failed("kind_ep: no memory"));
    void* p = std::aligned_alloc(align, ((size + align - 1) / align) * align);
    return ep::DeviceBuffer::from_raw_parts(p, device(), size, align, releaser);
  }
  ep::EpResult<void> deallocate(ep::DeviceBuffer) const override {
    ++deallocations;
    return support::ok;
  }
  ep::EpResult<void> copy(const ep::DeviceBuffer&, ep::DeviceBuffer&, uint64_t) const override { return support::ok; }
  ep::EpResult<void> upload_from_host(std::span<const uint8_t> src, ep::DeviceBuffer& dst) const override {
    if (fail_upload) return support::err(ep::EpError::kernel_failed("kind_ep: upload refused"));
    if (!src.empty()) std::memcpy(dst.data(), src.data(), src.size());
    return support::ok;
  }

  std::shared_ptr<FreeReleaser> releaser = std::make_shared<FreeReleaser>();
  std::set<std::string> keys;  // the lazy-weight protocols it accepts
  bool fail_allocate = false;
  bool fail_upload = false;
  mutable int allocations = 0;
  mutable int deallocations = 0;
  mutable std::vector<uint64_t> sizes;

 private:
  ir::DeviceType::Kind kind_;
};

}  // namespace dovra::session::testing
