#include "dovra-session/executor/state/kernel_cache.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "dovra-session/executor/state/switches.hpp"
#include "dovra-session/executor/state/unsupported_op.hpp"

namespace dovra::session {

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

void mix(size_t& h, uint64_t v) { h ^= std::hash<uint64_t>{}(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); }

SessionError unsupported(const KernelRequest& r, uint64_t opset, std::string reason) {
  return unsupported_op_error(*r.node, r.node_id, opset, std::move(reason), std::string(r.provider->name()));
}

}  // namespace

std::string node_label(ir::NodeId id, const ir::Node& node) {
  return node.name.empty() ? fmt::format("<unnamed node #{}>", id.value) : node.name;
}

std::string_view display_domain(std::string_view domain) {
  return domain.empty() ? std::string_view("ai.onnx") : domain;
}

size_t KernelCacheKeyHash::operator()(const KernelCacheKey& key) const noexcept {
  size_t h = 0;
  mix(h, key.node.value);
  mix(h, key.input_shapes.size());
  for (const auto& shape : key.input_shapes) {
    mix(h, shape.size());
    for (int64_t d : shape) mix(h, static_cast<uint64_t>(d));
  }
  return h;
}

KernelCache::KernelCache(KernelCache&& other) noexcept
    : kernel_setting_(other.kernel_setting_),
      variants_per_node_(other.variants_per_node_),
      kernels_(std::move(other.kernels_)),
      by_node_(std::move(other.by_node_)),
      clock_(other.clock_.load()),
      misses_(other.misses_),
      evictions_(other.evictions_) {}

bool KernelCache::contains(const KernelCacheKey& key) const {
  return !kernels_.empty() && kernels_.contains(key);
}

void KernelCache::touch(const KernelCacheKey& key) {
  if (auto it = kernels_.find(key); it != kernels_.end()) touch(it->second);
}

ep::Kernel* KernelCache::find(const KernelCacheKey& key) const {
  auto it = kernels_.find(key);
  return it == kernels_.end() ? nullptr : it->second.kernel.get();
}

KernelEntry* KernelCache::find_entry(const KernelCacheKey& key) {
  auto it = kernels_.find(key);
  return it == kernels_.end() ? nullptr : &it->second;
}

uint64_t KernelCache::bound() const {
  return variants_per_node_ ? *variants_per_node_ : kernel_cache_variants_per_node();
}

std::shared_ptr<ep::SharedKernelState> KernelCache::sibling_state(ir::NodeId node) const {
  // Only the first sibling met is asked: variants of one node prepare the
  // same weights, so any one of them can hand its state on.
  auto found = by_node_.find(node.value);
  if (found == by_node_.end() || found->second.empty()) return nullptr;
  return found->second.front()->second.kernel->shared_state();
}

SessionResult<std::unique_ptr<ep::Kernel>> KernelCache::create(
    const KernelRequest& r, std::shared_ptr<ep::SharedKernelState> sibling) {
  // The claim only decides admission; its artifact is dropped at once.
  std::vector<std::vector<ir::Dim>> static_shapes;
  std::vector<std::vector<uint64_t>> extents;
  for (const auto& shape : r.input_shapes) {
    auto& dims = static_shapes.emplace_back();
    auto& ext = extents.emplace_back();
    for (int64_t d : shape) {
      dims.push_back(ir::Dim::fixed(static_cast<uint64_t>(d)));
      ext.push_back(static_cast<uint64_t>(d));
    }
  }
  std::vector<ir::TensorLayout> layouts(r.input_shapes.size());
  auto claim = r.provider->compile_kernel(*r.node, r.opset, static_shapes, r.input_types, layouts);
  if (!claim) return support::err(unsupported(r, r.opset, std::move(claim).error()));

  auto made = r.provider->create_kernel_for_executor(r.context, *r.node, extents, r.opset);
  if (!made) {
    ep::EpError e = std::move(made).error();
    if (auto* no = std::get_if<ep::EpError::NoEpForOp>(&e.v))
      return support::err(unsupported(
          r, no->opset,
          fmt::format("no handler for {}::{} at opset {} — add a claim+handler",
                      display_domain(no->domain), no->op_type, no->opset)));
    return support::err(SessionError(std::move(e)));
  }
  std::unique_ptr<ep::Kernel> kernel = std::move(made).value();
  kernel->set_constant_inputs(r.constant_inputs);
  bool adopted = false;
  if (sibling) adopted = DOVRA_TRY(kernel->adopt_shared_state(std::move(sibling)));
  if (!adopted) {
    DOVRA_TRY(kernel->prepare(r.initializer_inputs, *r.provider));
    if (kernel_setting_) DOVRA_TRY(kernel->apply_u32_setting(*kernel_setting_));
  }
  kernel->set_node_flag(r.capture_safe);
  return kernel;
}

SessionResult<KernelLookup> KernelCache::get_or_create(const KernelRequest& r) {
  KernelCacheKey key{r.node_id, {r.input_shapes.begin(), r.input_shapes.end()}};
  if (!contains(key)) {
    if (misses_ == kMax)
      return support::err(SessionError::kernel_failed(
          "kernel cache miss counter exhausted; refusing to wrap provider artifact readiness"));
    if (r.readiness->epoch == kMax)
      return support::err(SessionError::kernel_failed(
          "executor artifact readiness epoch space exhausted; refusing to wrap and authorize an "
          "ABA-stale provider artifact"));
    uint64_t new_epoch = r.readiness->epoch + 1;
    std::unique_ptr<ep::Kernel> kernel = DOVRA_TRY(create(r, sibling_state(r.node_id)));
    auto [slot, fresh] = kernels_.insert_or_assign(key, KernelEntry{std::move(kernel), next_stamp()});
    if (fresh) by_node_[r.node_id.value].push_back(slot);
    ++misses_;
    advance_readiness_epoch(*r.readiness, new_epoch);
    // An eviction failure leaves the new kernel cached and is still reported.
    DOVRA_TRY(evict_excess_variants(r.node_id, *r.provider, r.tokens));
  }
  auto it = kernels_.find(key);
  DOVRA_ASSERT(it != kernels_.end(), "kernel cache lost the key it just stored");
  touch(it->second);
  return KernelLookup{it->second.kernel.get(), std::move(key), &it->second};
}

SessionResult<void> KernelCache::evict_excess_variants(ir::NodeId node,
                                                       const ep::ExecutionProvider& provider,
                                                       const DeviceGraphTokens& tokens) {
  auto found = by_node_.find(node.value);
  if (found == by_node_.end()) return support::ok;
  std::vector<Map::iterator>& variants = found->second;
  uint64_t limit = bound();
  if (variants.size() <= limit) return support::ok;
  // Device graphs may have recorded the kernels about to go; retire them
  // before any kernel is dropped.
  for (const auto& token : tokens)
    if (token) DOVRA_TRY(provider.release_keyed_graph(ep::DeviceGraphKey{token->generation, token->slot}));
  // Stamps are unique, so the order of equal stamps never matters; the
  // survivors keep their insertion order for the sibling question.
  std::vector<Map::iterator> by_use = variants;
  std::sort(by_use.begin(), by_use.end(),
            [](const auto& a, const auto& b) { return a->second.last_use < b->second.last_use; });
  size_t excess = variants.size() - limit;
  uint64_t newest_doomed = by_use[excess - 1]->second.last_use;
  std::erase_if(variants, [&](const auto& it) { return it->second.last_use <= newest_doomed; });
  for (size_t i = 0; i < excess; ++i) kernels_.erase(by_use[i]);
  evictions_ += excess;
  return support::ok;
}

}  // namespace dovra::session
