#include "dovra-eager/context.hpp"

#include <fmt/format.h>

#include "dovra-ep-cpu/cpu_ep.hpp"
#include "dovra-support/panic.hpp"

namespace dovra::eager {

EagerContext::EagerContext(ProviderRef provider, uint64_t capacity)
    : shape_registry_(shape_inference::ShapeInferenceRegistry::with_default_handlers()),
      kernel_cache_(EagerKernelCache(capacity)),
      device_(provider->device()) {
  providers_.push_back(std::move(provider));
  std::unique_lock lock(domain_registry_.mutex);
  domain_registry_.versions = {{"", kLatestOnnxOpset}, {"ai.onnx.ml", 3}, {"com.microsoft", 1}};
}

EagerResult<std::unique_ptr<EagerContext>> EagerContext::create() { return create_with(ep_cpu::cpu_provider_new()); }

EagerResult<std::unique_ptr<EagerContext>> EagerContext::create_with(std::unique_ptr<ep::ExecutionProvider> provider,
                                                                     uint64_t capacity) {
  DOVRA_TRY(provider->initialize({}));
  return std::unique_ptr<EagerContext>(new EagerContext(ProviderRef(std::move(provider)), capacity));
}

EagerCacheStats EagerContext::cache_stats() {
  auto cache = kernel_cache_.lock();
  if (!cache) support::panic("kernel cache lock poisoned");
  return {(*cache)->entries(), (*cache)->hits(), (*cache)->misses()};
}

uint64_t EagerContext::default_opset(std::string_view domain) {
  std::shared_lock lock(domain_registry_.mutex);
  if (domain_registry_.poisoned.load(std::memory_order_acquire)) support::panic("domain registry lock poisoned");
  auto found = domain_registry_.versions.find(std::string(domain));
  return found == domain_registry_.versions.end() ? kLatestOnnxOpset : found->second;
}

EagerContext& EagerContextSlot::get() {
  if (EagerContext* ready = ready_.load(std::memory_order_acquire)) return *ready;
  std::lock_guard lock(mutex_);
  if (!context_) {
    auto created = factory_();
    if (!created)
      support::panic(fmt::format("failed to initialize eager context: {}", created.error().debug()));
    context_ = std::move(created).value();
    ready_.store(context_.get(), std::memory_order_release);
  }
  return *context_;
}

EagerContext& eager_context() {
  // Never torn down: kernels and providers stay valid until the process ends.
  static EagerContextSlot* slot = new EagerContextSlot([] { return EagerContext::create(); });
  return slot->get();
}

}  // namespace dovra::eager
