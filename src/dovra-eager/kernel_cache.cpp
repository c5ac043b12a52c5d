#include "dovra-eager/kernel_cache.hpp"

#include <string_view>

#include "dovra-support/panic.hpp"
#include "dovra-support/text.hpp"

namespace dovra::eager {
namespace {

// Every list contributes its length before its elements and every string is
// delimited by its length, so differently split fields never hash alike by
// construction.
struct Hasher {
  size_t h = 0xcbf29ce484222325ull;
  void mix(uint64_t v) {
    h ^= std::hash<uint64_t>{}(v) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  }
  void mix(std::string_view s) {
    mix(static_cast<uint64_t>(s.size()));
    h ^= std::hash<std::string_view>{}(s) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  }
};

}  // namespace

size_t EagerKernelKeyHash::operator()(const EagerKernelKey& key) const {
  Hasher x;
  x.mix(key.op_type);
  x.mix(key.domain);
  x.mix(key.opset);
  x.mix(key.input_shapes.size());
  for (const auto& shape : key.input_shapes) {
    x.mix(shape.size());
    for (uint64_t d : shape) x.mix(d);
  }
  x.mix(key.input_dtypes.size());
  for (ir::DataType t : key.input_dtypes) x.mix(ir::data_type_code(t));
  x.mix(key.attributes.size());
  for (const auto& [name, text] : key.attributes) {
    x.mix(name);
    x.mix(text);
  }
  x.mix(key.num_outputs);
  x.mix(static_cast<uint64_t>(key.device.device_type.kind));
  if (key.device.device_type.kind == ir::DeviceType::Kind::Custom) x.mix(key.device.device_type.custom);
  x.mix(key.device.index);
  return x.h;
}

std::vector<std::pair<std::string, std::string>> canonical_attributes(const AttributeMap& attributes) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(attributes.size());
  for (const auto& [name, value] : attributes) out.emplace_back(name, support::debug_string(value));
  return out;
}

EagerKernelCache::EagerKernelCache(uint64_t capacity) : capacity_(capacity) {
  DOVRA_ASSERT(capacity >= 1, "eager kernel cache capacity must be at least 1");
}

EagerResult<std::shared_ptr<CachedKernel>> EagerKernelCache::get_or_create(EagerKernelKey key,
                                                                           const KernelCreation& create) {
  if (auto found = entries_.find(key); found != entries_.end()) {
    ++hits_;
    recency_.splice(recency_.end(), recency_, found->second.position);
    return found->second.kernel;
  }
  ++misses_;
  std::unique_ptr<ep::Kernel> kernel = DOVRA_TRY(create());
  auto cached = std::make_shared<CachedKernel>(std::move(kernel));
  recency_.push_back(key);
  entries_.emplace(std::move(key), Entry{cached, std::prev(recency_.end())});
  while (entries_.size() > capacity_) {
    entries_.erase(recency_.front());
    recency_.pop_front();
  }
  return cached;
}

}  // namespace dovra::eager
