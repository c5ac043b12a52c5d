// Each executor's kernels, by node and concrete input shapes.
//
// A node may hold several kernels at once, one per input-shape combination
// (its variants); their number per node is bounded and the least recently
// used go first. The cache is the only owner of its kernels: a returned
// kernel stays valid until its entry is evicted or the cache is dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "dovra-ep-api/execution_provider.hpp"
#include "dovra-ir/ids.hpp"
#include "dovra-ir/records.hpp"
#include "dovra-session/executor/state/artifact_readiness.hpp"
#include "dovra-session/session_error.hpp"

namespace dovra::session {

struct KernelCacheKey {
  ir::NodeId node;
  std::vector<std::vector<int64_t>> input_shapes;
  friend bool operator==(const KernelCacheKey&, const KernelCacheKey&) = default;
};

struct KernelCacheKeyHash {
  size_t operator()(const KernelCacheKey& key) const noexcept;
};

// What a miss needs besides the key; borrowed for the call.
struct KernelRequest {
  ir::NodeId node_id;
  const ir::Node* node = nullptr;
  std::span<const std::vector<int64_t>> input_shapes;
  std::span<const ir::DataType> input_types;
  std::span<const bool> constant_inputs;  // true where the input is an initializer
  std::span<const std::optional<ep::ConstantInput>> initializer_inputs;
  uint64_t opset = 0;
  bool capture_safe = false;
  ep::ExecutorArtifactId context;  // handed through to the provider unchanged
  ProviderArtifactCell* readiness = nullptr;
  const ep::ExecutionProvider* provider = nullptr;
  DeviceGraphTokens tokens;
};

// A cached kernel with the stamp of its last use; its address stays valid
// until the cache evicts it.
struct KernelEntry {
  std::unique_ptr<ep::Kernel> kernel;
  uint64_t last_use = 0;
};

struct KernelLookup {
  ep::Kernel* kernel = nullptr;
  KernelCacheKey key;
  KernelEntry* entry = nullptr;
};

class KernelCache {
 public:
  explicit KernelCache(std::optional<uint32_t> kernel_setting = std::nullopt,
                       std::optional<uint64_t> variants_per_node = std::nullopt)
      : kernel_setting_(kernel_setting), variants_per_node_(variants_per_node) {}
  KernelCache(KernelCache&& other) noexcept;
  KernelCache& operator=(KernelCache&&) = delete;

  SessionResult<KernelLookup> get_or_create(const KernelRequest& request);

  bool contains(const KernelCacheKey& key) const;
  void touch(const KernelCacheKey& key);
  // The same for an entry a caller kept: no key is hashed.
  void touch(KernelEntry& entry) { entry.last_use = next_stamp(); }
  // The kernel under `key`, or null.
  ep::Kernel* find(const KernelCacheKey& key) const;
  // Its entry, or null.
  KernelEntry* find_entry(const KernelCacheKey& key);
  size_t size() const { return kernels_.size(); }
  uint64_t misses() const { return misses_; }
  // Entries evicted so far: an entry kept while this count stays the same
  // is still cached.
  uint64_t evictions() const { return evictions_; }

 private:
  SessionResult<std::unique_ptr<ep::Kernel>> create(const KernelRequest& request,
                                                    std::shared_ptr<ep::SharedKernelState> sibling);
  SessionResult<void> evict_excess_variants(ir::NodeId node, const ep::ExecutionProvider& provider,
                                            const DeviceGraphTokens& tokens);
  std::shared_ptr<ep::SharedKernelState> sibling_state(ir::NodeId node) const;
  uint64_t next_stamp() { return clock_.fetch_add(1, std::memory_order_relaxed); }
  uint64_t bound() const;

  std::optional<uint32_t> kernel_setting_;
  std::optional<uint64_t> variants_per_node_;  // the process-wide switch when empty
  // Each kernel with its last-use stamp, in one node so a step can keep it.
  using Map = std::unordered_map<KernelCacheKey, KernelEntry, KernelCacheKeyHash>;
  Map kernels_;
  // Each node's variants, oldest insertion first: sibling and eviction
  // questions look at one node's few entries, never the whole map. Map
  // nodes keep their addresses until erased, so the index holds iterators.
  std::unordered_map<uint32_t, std::vector<Map::iterator>> by_node_;
  std::atomic<uint64_t> clock_{0};
  uint64_t misses_ = 0;
  uint64_t evictions_ = 0;
};

// "<unnamed node #{}>" for a node without a name.
std::string node_label(ir::NodeId id, const ir::Node& node);
// The default domain is stored empty and written "ai.onnx".
std::string_view display_domain(std::string_view domain);

}  // namespace dovra::session
