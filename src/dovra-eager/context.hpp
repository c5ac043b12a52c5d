// The process-wide eager context: the provider eager calls run on, the
// shape-inference registry, the kernel cache and the default opset per
// domain. Built on first use and kept for the life of the process, because
// every piece of it is costly to build and shared by every call.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dovra-eager/eager_error.hpp"
#include "dovra-eager/kernel_cache.hpp"
#include "dovra-eager/tensor.hpp"
#include "dovra-shape-inference/registry.hpp"
#include "dovra-support/poison_mutex.hpp"

namespace dovra::eager {

// The latest ONNX opset served: the default domain's version and that of
// every domain the registry does not hold.
inline constexpr uint64_t kLatestOnnxOpset = 26;
inline constexpr uint64_t kKernelCacheCapacity = 4096;

struct EagerCacheStats {
  uint64_t entries = 0;
  uint64_t hits = 0;
  uint64_t misses = 0;
};

class EagerContext {
 public:
  // A context on a new CPU provider.
  static EagerResult<std::unique_ptr<EagerContext>> create();
  // A context on `provider`, which is initialised here; its failure is the
  // context's. `capacity` bounds the kernel cache.
  static EagerResult<std::unique_ptr<EagerContext>> create_with(std::unique_ptr<ep::ExecutionProvider> provider,
                                                                uint64_t capacity = kKernelCacheCapacity);

  // Runs one operator on `inputs` and returns its outputs, in output order.
  EagerResult<std::vector<Tensor>> dispatch(std::string_view op_type, std::string_view domain,
                                            std::span<const Tensor* const> inputs, const AttributeMap& attributes,
                                            uint64_t outputs, std::optional<uint64_t> opset);
  EagerCacheStats cache_stats();

  // The default opset of `domain` (exact string match), else the latest.
  uint64_t default_opset(std::string_view domain);
  const ir::DeviceId& device() const { return device_; }

 private:
  EagerContext(ProviderRef provider, uint64_t capacity);

  // Written only while the context is built, read by every call.
  struct DomainRegistry {
    std::shared_mutex mutex;
    std::atomic<bool> poisoned{false};
    std::unordered_map<std::string, uint64_t> versions;
  };

  std::vector<ProviderRef> providers_;
  shape_inference::ShapeInferenceRegistry shape_registry_;
  support::PoisonMutex<EagerKernelCache> kernel_cache_;
  DomainRegistry domain_registry_;
  ir::DeviceId device_;
};

// Builds a context once, keeping a failed attempt open for a retry: a
// failure is an internal fault "failed to initialize eager context: {debug}"
// and the next call tries again.
class EagerContextSlot {
 public:
  using Factory = std::function<EagerResult<std::unique_ptr<EagerContext>>()>;
  explicit EagerContextSlot(Factory factory) : factory_(std::move(factory)) {}
  EagerContext& get();

 private:
  Factory factory_;
  std::mutex mutex_;
  std::atomic<EagerContext*> ready_{nullptr};
  std::unique_ptr<EagerContext> context_;
};

// The process-wide context, created on first use.
EagerContext& eager_context();

}  // namespace dovra::eager
