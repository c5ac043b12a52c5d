// A host-memory provider for eager tests: its device is configurable (an Mlx
// device stands in for a second host-visible device), it can refuse to
// initialise, and it counts what it is asked.
#pragma once

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "dovra-ep-api/execution_provider.hpp"

namespace dovra::eager::testing {

class FreeReleaser final : public ep::BufferReleaser {
 public:
  void release(std::byte* data, uint64_t, uint64_t) noexcept override { std::free(data); }
};

class HostProvider final : public ep::ExecutionProvider {
 public:
  explicit HostProvider(ir::DeviceId device = {ir::DeviceType::cpu(), 0}) : device_(device) {}

  std::string_view name() const override { return "host_ep"; }
  ep::DeviceId device() const override { return device_; }
  ep::EpResult<void> initialize(const ep::ProviderOptions&) override {
    if (!init_failure.empty()) return support::err(ep::EpError::kernel_failed(init_failure));
    return support::ok;
  }
  ep::EpResult<void> shutdown() override { return support::ok; }
  ep::CompileOutcome compile_kernel(const ir::Node&, uint64_t, std::span<const std::vector<ir::Dim>>,
                                    std::span<const ir::DataType>,
                                    std::span<const ir::TensorLayout>) const override {
    return ep::KernelClaim{};
  }
  ep::EpResult<std::unique_ptr<ep::Kernel>> create_kernel(const ir::Node& node,
                                                         std::span<const std::vector<uint64_t>>,
                                                         uint64_t opset) const override {
    ++creations;
    if (make_kernel) return make_kernel(node);
    return support::err(ep::EpError::no_ep_for_op("ai.onnx", node.op_type, opset));
  }
  ep::EpResult<ep::DeviceBuffer> allocate(uint64_t size, uint64_t align) const override {
    ++allocations;
    void* p = std::aligned_alloc(align, ((size + align - 1) / align) * align);
    return ep::DeviceBuffer::from_raw_parts(p, device_, size, align, releaser);
  }
  ep::EpResult<void> deallocate(ep::DeviceBuffer) const override {
    ++deallocations;
    if (fail_deallocate) return support::err(ep::EpError::kernel_failed("host_ep: refused"));
    return support::ok;
  }
  ep::EpResult<void> copy(const ep::DeviceBuffer&, ep::DeviceBuffer&, uint64_t) const override {
    return support::ok;
  }

  std::shared_ptr<FreeReleaser> releaser = std::make_shared<FreeReleaser>();
  std::function<ep::EpResult<std::unique_ptr<ep::Kernel>>(const ir::Node&)> make_kernel;
  std::string init_failure;
  bool fail_deallocate = false;
  mutable int creations = 0;
  mutable int allocations = 0;
  mutable int deallocations = 0;

 private:
  ir::DeviceId device_;
};

}  // namespace dovra::eager::testing
