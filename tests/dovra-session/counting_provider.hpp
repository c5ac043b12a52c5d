// A host provider for session tests that counts what the session asks of it
// and can be told to refuse, so tests see exactly when kernels are made and
// buffers come and go.
#pragma once

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "dovra-ep-api/execution_provider.hpp"

namespace dovra::session::testing {

class FreeReleaser final : public ep::BufferReleaser {
 public:
  void release(std::byte* data, uint64_t, uint64_t) noexcept override { std::free(data); }
};

// Copies its one input to its one output; remembers whether it was prepared
// or adopted a sibling's state.
class CopyKernel final : public ep::Kernel {
 public:
  DOVRA_KERNEL_AS_ANY()
  ep::EpResult<void> execute(std::span<const ep::TensorView> in,
                             std::span<ep::TensorViewMut> out) const override;
  ep::EpResult<void> prepare(std::span<const std::optional<ep::ConstantInput>>,
                             const ep::ExecutionProvider&) override {
    ++prepared;
    return support::ok;
  }
  std::shared_ptr<ep::SharedKernelState> shared_state() const override { return shared; }
  ep::EpResult<bool> adopt_shared_state(std::shared_ptr<ep::SharedKernelState> s) override {
    adopted = s != nullptr && adopt_answer;
    return adopt_answer;
  }
  ep::EpResult<bool> apply_u32_setting(uint32_t) override {
    ++settings;
    return true;
  }
  void set_node_flag(bool flag) override { capture_safe = flag; }

  std::shared_ptr<ep::SharedKernelState> shared;
  bool adopt_answer = false;
  bool adopted = false;
  bool capture_safe = false;
  int prepared = 0;
  int settings = 0;
  bool fail = false;
};

class CountingProvider final : public ep::ExecutionProvider {
 public:
  std::string_view name() const override { return "counting_ep"; }
  ep::DeviceId device() const override { return {ir::DeviceType::cpu(), 0}; }
  ep::EpResult<void> initialize(const ep::ProviderOptions&) override { return support::ok; }
  ep::EpResult<void> shutdown() override { return support::ok; }
  ep::CompileOutcome compile_kernel(const ir::Node& node, uint64_t,
                                    std::span<const std::vector<ir::Dim>>,
                                    std::span<const ir::DataType>,
                                    std::span<const ir::TensorLayout>) const override {
    ++claims;
    if (!decline.empty()) return support::err(decline);
    return ep::KernelClaim{};
  }
  ep::EpResult<std::unique_ptr<ep::Kernel>> create_kernel(
      const ir::Node& node, std::span<const std::vector<uint64_t>>, uint64_t opset) const override {
    if (no_handler) return support::err(ep::EpError::no_ep_for_op("", node.op_type, opset));
    ++created;
    auto k = std::make_unique<CopyKernel>();
    if (configure) configure(*k);
    return std::unique_ptr<ep::Kernel>(std::move(k));
  }
  ep::EpResult<ep::DeviceBuffer> allocate(uint64_t size, uint64_t align) const override {
    ++allocations;
    if (fail_allocate) return support::err(ep::EpError::kernel_failed("counting_ep: no memory"));
    void* p = std::aligned_alloc(align, ((size + align) / align) * align);
    return ep::DeviceBuffer::from_raw_parts(p, device(), size, align, releaser);
  }
  ep::EpResult<void> deallocate(ep::DeviceBuffer) const override {
    ++deallocations;
    return support::ok;
  }
  ep::EpResult<void> copy(const ep::DeviceBuffer&, ep::DeviceBuffer&, uint64_t) const override {
    return support::ok;
  }
  ep::EpResult<void> release_keyed_graph(const ep::DeviceGraphKey&) const override {
    ++retired;
    if (fail_retire) return support::err(ep::EpError::kernel_failed("counting_ep: retire failed"));
    return support::ok;
  }

  ep::EpResult<ep::ProviderArtifactReport> provider_artifact_report(ep::EpId provider, uint64_t executor,
                                                                    uint64_t generation,
                                                                    uint64_t epoch) const override {
    ++artifact_reports;
    ep::ProviderArtifactReport report;
    report.provider = provider;
    report.executor = executor;
    report.generation = generation;
    report.epoch = epoch;
    report.state = artifact_state;
    return report;
  }

  std::shared_ptr<FreeReleaser> releaser = std::make_shared<FreeReleaser>();
  ep::ProviderArtifactState artifact_state{ep::ProviderArtifactState::Disabled{}};
  mutable int artifact_reports = 0;
  std::string decline;
  bool no_handler = false;
  bool fail_allocate = false;
  bool fail_retire = false;
  std::function<void(CopyKernel&)> configure;
  mutable int claims = 0;
  mutable int created = 0;
  mutable int allocations = 0;
  mutable int deallocations = 0;
  mutable int retired = 0;
};

}  // namespace dovra::session::testing
