// The CPU provider behind a provider of the tests' own, which forwards every
// operation; tests derive from it to change its graph passes or to watch
// what the session asks.
#pragma once

#include <memory>

#include "dovra-ep-cpu/cpu_ep.hpp"

namespace dovra::session::testing {

class ForwardingCpuProvider : public ep::ExecutionProvider {
 public:
  ForwardingCpuProvider() : cpu_(ep_cpu::cpu_provider_new()) {}

  std::string_view name() const override { return cpu_->name(); }
  ep::DeviceId device() const override { return cpu_->device(); }
  ep::EpResult<void> initialize(const ep::ProviderOptions& options) override { return cpu_->initialize(options); }
  ep::EpResult<void> shutdown() override { return cpu_->shutdown(); }
  ep::CompileOutcome compile_kernel(const ir::Node& node, uint64_t opset, std::span<const std::vector<ir::Dim>> shapes,
                                    std::span<const ir::DataType> types,
                                    std::span<const ir::TensorLayout> layouts) const override {
    return cpu_->compile_kernel(node, opset, shapes, types, layouts);
  }
  ep::EpResult<std::unique_ptr<ep::Kernel>> create_kernel(const ir::Node& node,
                                                          std::span<const std::vector<uint64_t>> input_shapes,
                                                          uint64_t opset) const override {
    return cpu_->create_kernel(node, input_shapes, opset);
  }
  ep::EpResult<ep::DeviceBuffer> allocate(uint64_t size, uint64_t align) const override {
    return cpu_->allocate(size, align);
  }
  ep::EpResult<void> deallocate(ep::DeviceBuffer buffer) const override { return cpu_->deallocate(std::move(buffer)); }
  ep::EpResult<void> copy(const ep::DeviceBuffer& src, ep::DeviceBuffer& dst, uint64_t len) const override {
    return cpu_->copy(src, dst, len);
  }
  ep::EpResult<std::optional<ep::Completion>> copy_with_completion(const ep::DeviceBuffer& src, ep::DeviceBuffer& dst,
                                                                   uint64_t len) const override {
    return cpu_->copy_with_completion(src, dst, len);
  }
  ep::EpResult<void> upload_from_host(std::span<const uint8_t> src, ep::DeviceBuffer& dst) const override {
    return cpu_->upload_from_host(src, dst);
  }
  ep::EpResult<void> download_to_host(const ep::DeviceBuffer& src, std::span<uint8_t> dst) const override {
    return cpu_->download_to_host(src, dst);
  }
  std::vector<std::shared_ptr<optimizer::GraphPass>> graph_passes() const override { return cpu_->graph_passes(); }

 private:
  std::unique_ptr<ep_cpu::CpuExecutionProvider> cpu_;
};

}  // namespace dovra::session::testing
