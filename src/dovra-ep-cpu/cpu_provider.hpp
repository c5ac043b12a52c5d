// The built-in CPU execution provider.
//
// It owns its kernel family rows, the registry built from them, and a host
// block cache
// through which every buffer it allocates comes and goes. Nothing in it
// changes after construction except the cache, which guards itself, so one
// provider serves any number of threads.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "dovra-ep-api/execution_provider.hpp"
#include "dovra-ep-cpu/family_table.hpp"
#include "dovra-ep-cpu/kernel_registry.hpp"
#include "dovra-memory-governor/large_alloc_cache.hpp"

namespace dovra::ep_cpu {

inline constexpr std::string_view kCpuProviderName = "cpu_ep";

class CpuExecutionProvider final : public ep::ExecutionProvider {
 public:
  // The registry is built from `rows`; admission runs their checks.
  CpuExecutionProvider(std::vector<FamilyRow> rows,
                       std::shared_ptr<memory::LargeAllocCache> host_cache);

  const KernelRegistry& registry() const { return registry_; }
  const memory::LargeAllocCache& host_cache() const;

  std::string_view name() const override { return kCpuProviderName; }
  ep::DeviceId device() const override { return device_; }
  ep::EpResult<void> initialize(const ep::ProviderOptions& options) override;
  ep::EpResult<void> shutdown() override;
  ep::CompileOutcome compile_kernel(const ir::Node& node, uint64_t opset,
                                    std::span<const std::vector<ir::Dim>> shapes,
                                    std::span<const ir::DataType> types,
                                    std::span<const ir::TensorLayout> layouts) const override;
  ep::EpResult<std::unique_ptr<ep::Kernel>> create_kernel(
      const ir::Node& node, std::span<const std::vector<uint64_t>> input_shapes,
      uint64_t opset) const override;
  ep::EpResult<ep::DeviceBuffer> allocate(uint64_t size, uint64_t align) const override;
  ep::EpResult<void> deallocate(ep::DeviceBuffer buffer) const override;
  ep::EpResult<void> copy(const ep::DeviceBuffer& src, ep::DeviceBuffer& dst,
                          uint64_t len) const override;
  ep::EpResult<std::optional<ep::Completion>> copy_with_completion(const ep::DeviceBuffer& src,
                                                                   ep::DeviceBuffer& dst,
                                                                   uint64_t len) const override;
  ep::EpResult<void> upload_from_host(std::span<const uint8_t> src,
                                      ep::DeviceBuffer& dst) const override;
  std::vector<std::shared_ptr<optimizer::GraphPass>> graph_passes() const override;

 private:
  class HostBlocks;

  std::vector<FamilyRow> rows_;
  KernelRegistry registry_;
  std::shared_ptr<HostBlocks> host_blocks_;
  ep::DeviceId device_{ep::DeviceType::cpu(), 0};
};

// A new provider with every CPU kernel registration and a host cache sized
// by this process's switches; not initialised yet.
std::unique_ptr<CpuExecutionProvider> cpu_provider_new();

}  // namespace dovra::ep_cpu
