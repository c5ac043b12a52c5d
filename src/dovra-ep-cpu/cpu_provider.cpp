#include "dovra-ep-cpu/cpu_provider.hpp"

#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "dovra-ep-cpu/admission.hpp"
#include "dovra-ep-cpu/graph_passes/cpu_passes.hpp"
#include "dovra-ep-cpu/task_runtime/decode_budget.hpp"
#include "dovra-ep-cpu/host_copy.hpp"
#include "dovra-ep-cpu/task_runtime/tuning_switches.hpp"
#include "dovra-support/cpu_features.hpp"
#include "dovra-support/text.hpp"

namespace dovra::ep_cpu {

using ep::DeviceBuffer;
using ep::EpError;
using ep::EpResult;
using support::err;
using support::ok;

// Returns owned buffers to the cache; every buffer holds a reference, so the
// cache outlives the last buffer it issued.
class CpuExecutionProvider::HostBlocks final : public ep::BufferReleaser {
 public:
  explicit HostBlocks(std::shared_ptr<memory::LargeAllocCache> cache) : cache_(std::move(cache)) {}
  void release(std::byte* data, uint64_t len, uint64_t align) noexcept override {
    cache_->put(data, len, align);
  }
  memory::LargeAllocCache& cache() const { return *cache_; }

 private:
  std::shared_ptr<memory::LargeAllocCache> cache_;
};

CpuExecutionProvider::CpuExecutionProvider(std::vector<FamilyRow> rows,
                                           std::shared_ptr<memory::LargeAllocCache> host_cache)
    : rows_(std::move(rows)),
      registry_(KernelRegistry::from_rows(rows_)),
      host_blocks_(std::make_shared<HostBlocks>(std::move(host_cache))) {}

const memory::LargeAllocCache& CpuExecutionProvider::host_cache() const {
  return host_blocks_->cache();
}

EpResult<void> CpuExecutionProvider::initialize(const ep::ProviderOptions&) {
  // The ISA tier every family's variant choice reads is settled here.
  (void)support::isa_tier();
  auto applied = apply_cpu_decode_budget();
  if (!applied) return err(EpError::kernel_failed(std::move(applied).error()));
  return ok;
}

EpResult<void> CpuExecutionProvider::shutdown() { return ok; }

ep::CompileOutcome CpuExecutionProvider::compile_kernel(
    const ir::Node& node, uint64_t opset, std::span<const std::vector<ir::Dim>> shapes,
    std::span<const ir::DataType> types, std::span<const ir::TensorLayout>) const {
  return admit_node(registry_, rows_, AdmissionInput{node, opset, shapes, types});
}

EpResult<std::unique_ptr<ep::Kernel>> CpuExecutionProvider::create_kernel(
    const ir::Node& node, std::span<const std::vector<uint64_t>> input_shapes,
    uint64_t opset) const {
  const ep::KernelFactory* factory = registry_.lookup(node.op_type, node.domain, opset);
  if (factory == nullptr)
    return err(EpError::no_ep_for_op(std::string(display_domain(node.domain)), node.op_type, opset));
  ir::Node record = node;  // factories read the resolved opset from the node
  if (!record.version) record.version = static_cast<int64_t>(opset);
  return factory->create(record, input_shapes);
}

EpResult<DeviceBuffer> CpuExecutionProvider::allocate(uint64_t size, uint64_t align) const {
  if (!std::has_single_bit(align)) return err(EpError::alignment());
  auto block = host_blocks_->cache().take(size, align);
  if (!block)
    return err(EpError::kernel_failed(fmt::format("cpu_ep: could not allocate {} bytes aligned to {}: {}",
                                                  size, align, block.error().display())));
  return DeviceBuffer::from_raw_parts(block.value(), device_, size, align, host_blocks_);
}

EpResult<void> CpuExecutionProvider::deallocate(DeviceBuffer buffer) const {
  if (buffer.device() != device_)
    return err(EpError::kernel_failed(fmt::format("cpu_ep: refusing to deallocate a buffer from device {}",
                                                  support::debug_string(buffer.device()))));
  if (buffer.ownership() == ep::BufferOwnership::PreparedRelease ||
      buffer.ownership() == ep::BufferOwnership::OwningAllocation)
    (void)std::move(buffer).into_raw();  // refuses: a bare pointer would bypass the binding
  // An owned buffer returns its block to the cache that issued it as it goes
  // out of scope here; a borrowed one touches nothing.
  return ok;
}

EpResult<void> CpuExecutionProvider::copy(const DeviceBuffer& src, DeviceBuffer& dst,
                                          uint64_t len) const {
  if (src.device() != device_) return err(EpError::kernel_failed("cpu_ep::copy: foreign src buffer"));
  if (dst.device() != device_) return err(EpError::kernel_failed("cpu_ep::copy: foreign dst buffer"));
  if (len > src.len() || len > dst.len())
    return err(EpError::kernel_failed(fmt::format("cpu_ep::copy: size {} exceeds src {} or dst {}",
                                                  len, src.len(), dst.len())));
  if (len != 0) std::memcpy(dst.data(), src.data(), len);
  return ok;
}

EpResult<std::optional<ep::Completion>> CpuExecutionProvider::copy_with_completion(
    const DeviceBuffer& src, DeviceBuffer& dst, uint64_t len) const {
  DOVRA_TRY(copy(src, dst, len));
  return std::optional<ep::Completion>();  // the bytes are in place on return
}

EpResult<void> CpuExecutionProvider::upload_from_host(std::span<const uint8_t> src,
                                                      DeviceBuffer& dst) const {
  if (!ep::is_host_visible(dst.device().device_type))
    return err(EpError::kernel_failed(fmt::format("cpu_ep: host upload is not implemented for device {}",
                                                  support::debug_string(dst.device()))));
  if (src.size() > dst.len())
    return err(EpError::kernel_failed(fmt::format(
        "cpu_ep: host upload of {} bytes exceeds destination {} bytes", src.size(), dst.len())));
  if (src.empty()) return ok;
  // Uploads are spread over the process's work-stealing pool, not the kernel
  // task pool, so a large upload does not wait behind running kernels.
  task_runtime::WorkStealingPool& pool = task_runtime::global_work_pool();
  CopyPlan plan = plan_host_copy(src.size(), task_runtime::host_copy_parallel_min_bytes(), pool.thread_count());
  copy_host_bytes(dst.data(), reinterpret_cast<const std::byte*>(src.data()), src.size(), plan, pool);
  return ok;
}

std::vector<std::shared_ptr<optimizer::GraphPass>> CpuExecutionProvider::graph_passes() const {
  return graph_passes::cpu_graph_passes(registry_);
}

std::unique_ptr<CpuExecutionProvider> cpu_provider_new() {
  auto rows = cpu_kernel_rows();
  return std::make_unique<CpuExecutionProvider>(std::vector<FamilyRow>(rows.begin(), rows.end()),
                                                std::make_shared<memory::LargeAllocCache>());
}

}  // namespace dovra::ep_cpu
