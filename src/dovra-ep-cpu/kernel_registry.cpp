#include "dovra-ep-cpu/kernel_registry.hpp"

#include <algorithm>
#include <functional>

#include "dovra-ep-cpu/family_table.hpp"

namespace dovra::ep_cpu {

std::string_view normalize_domain(std::string_view domain) {
  return domain == "ai.onnx" ? std::string_view() : domain;
}

size_t KernelRegistry::KeyHash::operator()(const KernelKey& k) const noexcept {
  size_t h = std::hash<std::string>{}(k.op_type);
  h = h * 31 + std::hash<std::string>{}(k.domain);
  return h * 31 + std::hash<uint64_t>{}(k.since_version);
}

KernelRegistry KernelRegistry::create() {
  KernelRegistry registry;
  register_cpu_kernels(registry, RegistrationContext{});
  return registry;
}

KernelRegistry KernelRegistry::from_rows(std::span<const FamilyRow> rows) {
  KernelRegistry registry;
  register_rows(registry, rows, RegistrationContext{});
  return registry;
}

void KernelRegistry::insert(KernelKey key, std::unique_ptr<ep::KernelFactory> factory) {
  key.domain = std::string(normalize_domain(key.domain));
  std::vector<uint64_t>& list = versions_[key.domain][key.op_type];
  auto at = std::lower_bound(list.begin(), list.end(), key.since_version);
  if (at == list.end() || *at != key.since_version) list.insert(at, key.since_version);
  factories_.insert_or_assign(std::move(key), std::move(factory));
}

const std::vector<uint64_t>* KernelRegistry::versions_of(std::string_view op_type,
                                                         std::string_view domain) const {
  auto d = versions_.find(std::string(normalize_domain(domain)));
  if (d == versions_.end()) return nullptr;
  auto o = d->second.find(std::string(op_type));
  if (o == d->second.end() || o->second.empty()) return nullptr;
  return &o->second;
}

const ep::KernelFactory* KernelRegistry::lookup(std::string_view op_type, std::string_view domain,
                                                uint64_t opset) const {
  const auto* list = versions_of(op_type, domain);
  if (list == nullptr) return nullptr;
  auto past = std::upper_bound(list->begin(), list->end(), opset);
  if (past == list->begin()) return nullptr;  // the opset predates the first registration
  auto f = factories_.find(
      KernelKey{std::string(op_type), std::string(normalize_domain(domain)), *(past - 1)});
  return f == factories_.end() ? nullptr : f->second.get();
}

bool KernelRegistry::supports(std::string_view op_type, std::string_view domain,
                              uint64_t opset) const {
  const auto* list = versions_of(op_type, domain);
  return list != nullptr && list->front() <= opset;
}

std::optional<uint64_t> KernelRegistry::first_since_version(std::string_view op_type,
                                                            std::string_view domain) const {
  const auto* list = versions_of(op_type, domain);
  if (list == nullptr) return std::nullopt;
  return list->front();
}

}  // namespace dovra::ep_cpu
