// The CPU provider's kernel factories, keyed by operator type, domain and
// since-version.
//
// A node is served by the registration with the greatest since-version not
// above its opset. "ai.onnx" is stored and looked up as the empty domain, so
// both spellings of the default domain find the same factories. Filled once
// while the provider is built, read-only afterwards (no locks).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dovra-ep-api/kernel.hpp"

namespace dovra::ep_cpu {

struct FamilyRow;

struct KernelKey {
  std::string op_type;
  std::string domain;  // "" is the default ONNX domain
  uint64_t since_version = 0;
  friend bool operator==(const KernelKey&, const KernelKey&) = default;
};

// "ai.onnx" becomes ""; every other domain stays as written (byte-exact).
std::string_view normalize_domain(std::string_view domain);

class KernelRegistry {
 public:
  // An empty registry.
  KernelRegistry() = default;
  // A registry holding every CPU kernel registration.
  static KernelRegistry create();
  // A registry holding the given family rows.
  static KernelRegistry from_rows(std::span<const FamilyRow> rows);

  KernelRegistry(KernelRegistry&&) = default;
  KernelRegistry& operator=(KernelRegistry&&) = default;

  // Adds one registration; an equal key's earlier factory is replaced (and
  // destroyed at once).
  void insert(KernelKey key, std::unique_ptr<ep::KernelFactory> factory);

  const ep::KernelFactory* lookup(std::string_view op_type, std::string_view domain,
                                  uint64_t opset) const;
  bool supports(std::string_view op_type, std::string_view domain, uint64_t opset) const;
  std::optional<uint64_t> first_since_version(std::string_view op_type,
                                              std::string_view domain) const;

  size_t size() const { return factories_.size(); }

 private:
  struct KeyHash {
    size_t operator()(const KernelKey& k) const noexcept;
  };
  using OpVersions = std::unordered_map<std::string, std::vector<uint64_t>>;

  const std::vector<uint64_t>* versions_of(std::string_view op_type, std::string_view domain) const;

  std::unordered_map<KernelKey, std::unique_ptr<ep::KernelFactory>, KeyHash> factories_;
  std::unordered_map<std::string, OpVersions> versions_;  // domain -> op -> ascending versions
};

}  // namespace dovra::ep_cpu
