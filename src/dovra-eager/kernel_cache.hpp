// The eager kernel cache: kernels created for single-operator calls, kept
// under the full signature of the call so a repeated call reuses its kernel.
//
// The cache is bounded (least recently used dropped first) and counts hits
// and misses. Every member is used with the eager context's cache lock held;
// the cached kernels themselves carry their own lock, so different kernels
// run in parallel while one kernel runs one call at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dovra-eager/eager_error.hpp"
#include "dovra-ep-api/kernel.hpp"
#include "dovra-ir/data_type.hpp"
#include "dovra-ir/device.hpp"
#include "dovra-ir/records.hpp"
#include "dovra-support/poison_mutex.hpp"

namespace dovra::eager {

using AttributeMap = std::map<std::string, ir::AttributeValue>;

struct EagerKernelKey {
  std::string op_type;
  std::string domain;
  uint64_t opset = 0;
  std::vector<std::vector<uint64_t>> input_shapes;
  std::vector<ir::DataType> input_dtypes;
  std::vector<std::pair<std::string, std::string>> attributes;  // (name, canonical text), sorted
  uint64_t num_outputs = 0;
  ir::DeviceId device;

  friend bool operator==(const EagerKernelKey&, const EagerKernelKey&) = default;
};

struct EagerKernelKeyHash {
  size_t operator()(const EagerKernelKey& key) const;
};

// (name, canonical text) per attribute, in the map's order. The text is the
// value's debug form, so equal values give equal texts and Int(1), Float(1.0)
// and Ints([1]) stay apart.
std::vector<std::pair<std::string, std::string>> canonical_attributes(const AttributeMap& attributes);

// One created kernel, shared between the cache and the calls running it.
class CachedKernel {
 public:
  explicit CachedKernel(std::unique_ptr<ep::Kernel> kernel) : kernel_(std::move(kernel)) {}
  // The guard, or nothing when an earlier execution failed by a fault.
  auto lock() { return kernel_.lock(); }

 private:
  support::PoisonMutex<std::unique_ptr<ep::Kernel>> kernel_;
};

using KernelCreation = std::function<EagerResult<std::unique_ptr<ep::Kernel>>()>;

class EagerKernelCache {
 public:
  explicit EagerKernelCache(uint64_t capacity);

  // The cached kernel for `key`, or the one `create` makes on a miss. A
  // failed creation is counted as a miss and leaves nothing behind.
  EagerResult<std::shared_ptr<CachedKernel>> get_or_create(EagerKernelKey key, const KernelCreation& create);

  uint64_t entries() const { return entries_.size(); }
  uint64_t hits() const { return hits_; }
  uint64_t misses() const { return misses_; }
  uint64_t capacity() const { return capacity_; }

 private:
  using Recency = std::list<EagerKernelKey>;  // front: least recently used
  struct Entry {
    std::shared_ptr<CachedKernel> kernel;
    Recency::iterator position;
  };

  Recency recency_;
  std::unordered_map<EagerKernelKey, Entry, EagerKernelKeyHash> entries_;
  uint64_t capacity_;
  uint64_t hits_ = 0;
  uint64_t misses_ = 0;
};

}  // namespace dovra::eager
